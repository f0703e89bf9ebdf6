// The console's own texts: its Portuguese catalogue, read from the app.js a
// node serves, and the visible texts of a page that are in neither the
// catalogue nor the short list of terms kept as they are.
import assert from 'node:assert/strict';

// What a node without cluster or configuration control (the server program
// as built) cannot do from the console, each in one sentence of its own.
export const NO_CLUSTER_CONTROL =
  'Este servidor roda como um nó único, sem controle de cluster: não é possível adicionar nem remover nós por aqui.';
export const NO_CONFIG_CONTROL =
  'Este servidor não permite alterar as configurações por aqui: ele as lê só na partida, do arquivo de configuração e das variáveis VECTOR_DB_*, e uma mudança vale a partir do próximo reinício.';

// Texts the console shows as they are, not in its Portuguese catalogue:
// product names and terms kept untranslated in the console's design.
const FIXED_TEXTS = new Set([
  // the login form
  'BRINDLOW CONTROL PLANE',
  'Admin Atrium',
  'API key',
  // the wordmark and the header's eyebrow
  'Brindlow',
  'ADMIN ATRIUM',
  // page names in the navigation and the header
  'Monitor',
  'Vector Explorer',
  'Cluster',
  // figure and fact labels
  'Uptime',
  'Ef search',
  'Cache',
  // a ready node, the index profile when none is set
  'ready',
  'exact',
  // the matrix dialog's eyebrow
  'VECTOR MATRIX',
]);

// Figures, sizes and durations carry no words beyond their units.
const VALUE = [/^[^\p{L}]*$/u, /^[\d.,]+ (B|KB|MB|GB)$/, /^\d+[smhd]( \d+[mh])?$/];

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The catalogue as app.js holds it: an object literal of texts, some with
// one/other forms, "{name}" marking a value.
async function catalogueTexts(node) {
  const source = await (await fetch(node.base + '/admin/app.js')).text();
  const literal = /const TEXT = Object\.freeze\((\{[\s\S]*?\n {2}\})\);/.exec(source);
  assert.ok(literal, 'app.js holds no TEXT catalogue');
  const entries = Object.values(new Function('return ' + literal[1])());
  return entries.flatMap((e) => (typeof e === 'string' ? [e] : [e.one, e.other]));
}

// A matcher per catalogue text: values match anything, but a text made
// only of values (like "{sentence} ({detail})") must lead with another
// catalogue text, so it cannot pass any words at all.
function matchers(texts) {
  const plain = texts.filter((s) => !s.includes('{'));
  const alternatives = '(?:' + plain.map(escape).join('|') + ')';
  return texts.map((text) => {
    const parts = text.split(/\{\w+\}/);
    const wordless = !/\p{L}/u.test(parts.join(''));
    const body = parts.map(escape).reduce((acc, part, i) => acc + (i === 1 && wordless ? alternatives : '.+') + part);
    return new RegExp('^' + body + '$', 'u');
  });
}

// Visible text nodes and text alternatives that are neither in the
// catalogue nor fixed; data from the server sits in translate="no" elements.
export async function strayTexts(page, known) {
  const shown = await page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.replace(/\s+/g, ' ').trim();
      const parent = node.parentElement;
      if (!text || parent.closest('script, [translate="no"]')) continue;
      if (!parent.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      out.push(text);
    }
    for (const element of document.querySelectorAll('[aria-label]')) {
      if (element.closest('[translate="no"]') || !element.checkVisibility()) continue;
      out.push(element.getAttribute('aria-label'));
    }
    return out;
  });
  assert.ok(shown.length > 0);
  return shown.filter((text) => !FIXED_TEXTS.has(text) && !VALUE.some((re) => re.test(text)) && !known.some((re) => re.test(text)));
}

// Matchers of every text of the catalogue node serves, for strayTexts.
export async function catalogue(node) {
  return matchers(await catalogueTexts(node));
}
