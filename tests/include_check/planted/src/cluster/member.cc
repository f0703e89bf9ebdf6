// A folder the module table does not know: planted.
