// The console's pages at a desktop and a phone width: what they say, how
// they are laid out, and how they read without sight or a pointer.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { catalogue, strayTexts } from './catalogue.mjs';
import { expect } from './expect.mjs';
import { closeConsole, launchBrowser, login, openConsole, screenshot, startTestServer } from './harness.mjs';

const PAGES = ['overview', 'monitor', 'explorer', 'cluster', 'settings'];
const VIEWPORTS = {
  desktop: { width: 1280, height: 860 },
  phone: { width: 390, height: 844 },
};

describe('console layout and text', () => {
  let node;
  let browser;
  let known;

  before(async () => {
    browser = await launchBrowser();
    node = await startTestServer({ controllers: true });
    const vectors = [];
    for (let i = 0; i < 30; i++) vectors.push({ id: `point-${i}`, values: [Math.sin(i), Math.cos(i * 0.7), i / 10] });
    await node.call('POST', '/v1/vectors/batch', { vectors });
    // One search, so the monitor shows read figures too.
    await node.call('POST', '/v1/vectors/search', { values: [1, 1, 1], k: 3 });
    known = await catalogue(node);
  });
  after(async () => {
    await browser?.close();
    await node?.stop();
  });

  for (const [name, viewport] of Object.entries(VIEWPORTS)) {
    test(`${name}: every page fits the width, starts near the top and shows only the console's texts`, async () => {
      const page = await openConsole(browser, node, { viewport });
      assert.deepEqual(await strayTexts(page, known), [], 'login form');
      await login(page);
      await expect(page, '#ov-vectors', '30');
      await expect(page, '#overview-map', { points: '30' });
      for (const id of PAGES) {
        await page.click(`[data-page=${id}]`);
        if (id === 'explorer') await expect(page, '#explorer-map', { points: '30' });
        if (id === 'settings') await expect(page, '#config-groups h4 >> nth=0', 'search');
        const box = await page.evaluate((section) => {
          const top = document.getElementById(section).getBoundingClientRect().top + window.scrollY;
          return { top, scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth };
        }, `page-${id}`);
        assert.ok(box.scrollWidth <= box.innerWidth, `${id}: ${box.scrollWidth} px wide in ${box.innerWidth}`);
        // Below the bar and the header only, not below a full-height menu.
        assert.ok(box.top < 230, `${id} starts ${box.top} px down`);
        assert.deepEqual(await strayTexts(page, known), [], id);
        await screenshot(page, `layout-${name}-${id}`);
      }
      // An error and the matrix dialog are in the console's words too.
      await page.route('**/v1/admin/cluster', (route) =>
        route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":{"code":"cluster_error","message":"api down"}}' }),
      );
      await page.click('#refresh');
      await expect(page, '#messages .error', 'Falha ao consultar o cluster (api down)');
      await page.click('[data-page=explorer]');
      await page.click('#explorer-points button >> nth=0');
      await expect(page, '#matrix-dialog', { open: true });
      assert.deepEqual(await strayTexts(page, known), [], 'error message and matrix');
      await screenshot(page, `layout-${name}-matrix`);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }

  test('counts agree with their nouns and use the pt-BR grouping', async () => {
    const page = await openConsole(browser, node);
    let figures;
    await page.route('**/v1/admin/overview', async (route) => {
      const res = await route.fetch();
      const overview = await res.json();
      overview.goroutines = figures.n;
      overview.search_mode = 'ann';
      Object.assign(overview.stats, {
        ann_segments: figures.n,
        ann_profile: 'balanced',
        cache_bytes: 0,
        cache_items: figures.n,
        cache_hits_total: figures.n,
        cache_misses_total: 0,
        ann_searches_total: figures.n,
      });
      await route.fulfill({ response: res, json: overview });
    });
    const cases = [
      { n: 1, texts: ['1 segmento · balanced', '1 tarefa concorrente', '1 leitura', '1 busca ANN', '0 B · 1 item'] },
      { n: 2, texts: ['2 segmentos · balanced', '2 tarefas concorrentes', '2 leituras', '2 buscas ANN', '0 B · 2 itens'] },
      { n: 12345, texts: ['12.345 segmentos · balanced', '12.345 tarefas concorrentes', '12.345 leituras', '12.345 buscas ANN', '0 B · 12.345 itens'] },
    ];
    for (const [i, { n, texts }] of cases.entries()) {
      figures = { n };
      if (i === 0) await login(page);
      else await page.click('#refresh');
      const shown = ['#ov-vectors-sub', '#ov-uptime-sub', '#mon-cache-sub', '#mon-fallback-sub', '#ov-health .fact:nth-child(6) dd'];
      for (const [j, selector] of shown.entries()) await expect(page, selector, texts[j]);
    }
    await closeConsole(page);
  });

  test('the current page is marked, charts and maps describe themselves, points are reachable by keyboard', async () => {
    // No monitor tick unless the test moves the clock.
    const page = await openConsole(browser, node, { clock: true });
    await login(page);
    await expect(page, '#overview-map', { points: '30' });
    for (const id of PAGES) {
      await page.click(`[data-page=${id}]`);
      const marked = await page.$$eval('[aria-current]', (els) => els.map((e) => [e.dataset.page, e.getAttribute('aria-current')]));
      assert.deepEqual(marked, [[id, 'page']]);
    }

    await page.click('[data-page=overview]');
    assert.equal(await page.getAttribute('#overview-map', 'aria-label'), (await mapLabel(node, 100)));
    await page.click('[data-page=monitor]');
    await expect(page, '#chart-searches', { points: '1' });
    // The scale is written beside each chart: four values, highest first.
    const axis = await page.$$eval('.chart-box:has(#chart-searches) .axis span', (s) => s.map((e) => e.textContent));
    assert.deepEqual(axis, ['1,00', '0,67', '0,33', '0,00']);
    assert.equal(
      await page.getAttribute('#chart-searches', 'aria-label'),
      'Buscas por segundo: 1 amostra, escala de 0,00 a 1,00; mais recente: 0,00',
    );
    // The memory chart is in the cards' unit: its newest value is the card's figure.
    // Both read at once, between two monitor ticks.
    const [memory, card] = await page.evaluate(() => [
      document.getElementById('chart-memory').getAttribute('aria-label'),
      document.querySelector('#mon-resources .fact:nth-child(3) dd').textContent,
    ]);
    const reserved = /^Memória \(MB\): \d+ amostras?, escala de .+; mais recente: residente ([\d.,]+), heap em uso [\d.,]+$/.exec(memory);
    assert.ok(reserved, memory);
    assert.equal(card, `${reserved[1]} MB`);
    const replication = await page.getAttribute('#chart-replication', 'aria-label');
    assert.match(replication, /^Replicação: 1 amostra, escala de .+; mais recente: confirmado .+, aplicado .+$/);
    // Kept current: the label follows a refresh.
    await page.click('#refresh');
    await expect(page, '#chart-searches', { points: '2' });
    assert.match(await page.getAttribute('#chart-searches', 'aria-label'), /^Buscas por segundo: 2 amostras, /);

    await page.click('[data-page=explorer]');
    await expect(page, '#explorer-map', { points: '30' });
    assert.equal(await page.getAttribute('#explorer-map', 'aria-label'), await mapLabel(node, 180));
    // From the sample-size list, the next stop is the first sampled ID.
    const map = await node.call('GET', '/v1/admin/vectors/map?limit=180');
    await page.focus('#sample-size');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), map.points[0].id);
    await expect(page, '#explorer-hover', `vector: ${map.points[0].id} · 3 dimensões · clique para abrir a matriz`);
    await page.keyboard.press('Tab');
    await expect(page, '#explorer-hover', `vector: ${map.points[1].id} · 3 dimensões · clique para abrir a matriz`);
    await page.keyboard.press('Enter');
    await expect(page, '#matrix-dialog', { open: true });
    await expect(page, '#matrix-title', map.points[1].id);
    await page.keyboard.press('Escape');
    await expect(page, '#matrix-dialog', { open: false });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// The text alternative a map of the node's first `limit` vectors should carry.
async function mapLabel(node, limit) {
  const map = await node.call('GET', `/v1/admin/vectors/map?limit=${limit}`);
  const edges = map.edges.length === 1 ? '1 ligação' : `${map.edges.length} ligações`;
  return `Mapa de similaridade: ${map.points.length} vetores, ${edges} ao vizinho mais próximo`;
}
