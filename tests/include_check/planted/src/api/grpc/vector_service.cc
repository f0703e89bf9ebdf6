// The gRPC front end is a peer of the HTTP one: an HTTP route header is
// planted.
#include "api/server.h"
