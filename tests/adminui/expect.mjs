// Waits for an element to show what a test expects, and fails with what
// it showed instead. The bound only ends a broken run: generous enough for a
// browser sharing two processors with many other tests.
const TIMEOUT_MS = 60000;

// want: a text (exact, trimmed), a RegExp, or an object of
// { points, open, disabled } for the data-points attribute, a dialog's open
// state and a button's disabled state.
export async function expect(page, selector, want) {
  const deadline = Date.now() + TIMEOUT_MS;
  let got;
  for (;;) {
    // null while no element matches yet.
    got = await page.$$eval(selector, (els) =>
      els.length === 0
        ? null
        : {
            text: els[0].textContent.trim(),
            points: els[0].dataset ? els[0].dataset.points : undefined,
            open: els[0].open,
            disabled: els[0].disabled,
          },
    );
    if (got !== null && matches(got, want)) return;
    if (Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`${selector}: wanted ${describe(want)}, got ${JSON.stringify(got)}`);
}

function matches(got, want) {
  if (typeof want === 'string') return got.text === want;
  if (want instanceof RegExp) return want.test(got.text);
  return Object.entries(want).every(([k, v]) => got[k] === v);
}

function describe(want) {
  return want instanceof RegExp ? String(want) : JSON.stringify(want);
}

// Waits until cond() (which may be async) holds; fails naming what.
export async function waitFor(cond, what) {
  const deadline = Date.now() + TIMEOUT_MS;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error(`still not so: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
