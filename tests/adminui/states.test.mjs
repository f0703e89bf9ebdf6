// What the console says when there is little to show or the last refresh
// failed: no vectors yet, a node searching exactly or over shards, a
// stopped server, a refused key; and the small things of a page (the
// address, the focus, the names), at a desktop and a phone width.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { NO_CLUSTER_CONTROL, NO_CONFIG_CONTROL, catalogue, strayTexts } from './catalogue.mjs';
import { expect } from './expect.mjs';
import { KEY, STORAGE_KEY, closeConsole, launchBrowser, login, openConsole, screenshot, startServerProgram, startTestServer } from './harness.mjs';

const VIEWPORTS = {
  desktop: { viewport: { width: 1280, height: 860 } },
  phone: { viewport: { width: 390, height: 844 }, touch: true },
};

// Nothing wider than the window, whatever the state shows.
async function fitsWidth(page) {
  const { scrollWidth, innerWidth } = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
  }));
  assert.ok(scrollWidth <= innerWidth, `${scrollWidth} px wide in ${innerWidth}`);
}

async function vectors(node, n) {
  const list = [];
  for (let i = 0; i < n; i++) list.push({ id: `p${i}`, values: [Math.sin(i), Math.cos(i), i / n] });
  await node.call('POST', '/v1/vectors/batch', { vectors: list });
}

const factValue = (page, label) =>
  page.$$eval('#ov-health .fact', (facts, wanted) => {
    const fact = facts.find((f) => f.querySelector('dt').textContent === wanted);
    return fact ? fact.querySelector('dd').textContent : null;
  }, label);

describe('console states', () => {
  let browser;
  let exact;
  let sharded;

  before(async () => {
    browser = await launchBrowser();
    exact = await startServerProgram();
    sharded = await startServerProgram({ VECTOR_DB_SEARCH_MODE: 'ann', VECTOR_DB_SHARD_COUNT: '3' });
    await vectors(exact, 12);
    await vectors(sharded, 12);
  });
  after(async () => {
    await browser?.close();
    await exact?.stop();
    await sharded?.stop();
  });

  for (const [name, options] of Object.entries(VIEWPORTS)) {
    test(`${name}: with no vectors the maps say so and nothing points at them; settings and cluster say in the console's words what a stock node cannot do`, async () => {
      const node = await startTestServer({ controllers: false });
      try {
        const known = await catalogue(node);
        const page = await openConsole(browser, node, options);
        await login(page);
        await expect(page, '#ov-vectors', '0');
        await expect(page, '#overview-map-note', 'Nenhum vetor ainda. Os vetores adicionados pela API (POST /v1/vectors) aparecem aqui.');
        assert.equal(await page.isVisible('#overview-map-note'), true);
        await screenshot(page, `states-${name}-empty`);
        await page.click('[data-page=explorer]');
        await expect(page, '#explorer-summary', '0 vetores · 0 dimensões');
        await expect(page, '#explorer-map-note', /^Nenhum vetor ainda\./);
        // No pointing hint and no list heading over an empty map, which
        // takes the panel's width.
        assert.equal(await page.isVisible('#explorer-hover'), false);
        assert.equal(await page.isVisible('#explorer-points-title'), false);
        const widths = await page.evaluate(() => [
          document.getElementById('explorer-map').getBoundingClientRect().width,
          document.querySelector('.explorer-body').getBoundingClientRect().width,
        ]);
        assert.equal(widths[0], widths[1]);
        assert.deepEqual(await strayTexts(page, known), [], 'empty explorer');
        await fitsWidth(page);
        await screenshot(page, `states-${name}-explorer-empty`);

        // One sentence each, without the note on how changes apply, a name
        // from the code or the API's English.
        await page.click('[data-page=settings]');
        await expect(page, '#config-groups', NO_CONFIG_CONTROL);
        assert.equal(await page.isVisible('#config-note'), false);
        assert.equal(await page.isVisible('#save-config'), false);
        assert.equal(await page.locator('#config-groups [role=alert]').count(), 0);
        assert.deepEqual(await strayTexts(page, known), [], 'settings');
        await fitsWidth(page);
        await screenshot(page, `states-${name}-settings`);
        await page.click('[data-page=cluster]');
        await expect(page, '#cluster-hint', NO_CLUSTER_CONTROL);
        await expect(page, '#cluster-provider', 'nó único');
        await expect(page, '#scale-up', { disabled: true });
        assert.deepEqual(await strayTexts(page, known), [], 'cluster');
        await fitsWidth(page);
        await screenshot(page, `states-${name}-cluster`);

        // Vectors stored meanwhile: the overview's map follows the count,
        // and the explorer's points bring back its hint and list.
        await vectors(node, 5);
        await page.click('[data-page=overview]');
        await page.click('#refresh');
        await expect(page, '#overview-map', { points: '5' });
        assert.equal(await page.isVisible('#overview-map-note'), false);
        await page.click('[data-page=explorer]');
        await expect(page, '#explorer-map', { points: '5' });
        assert.equal(await page.isVisible('#explorer-hover'), true);
        assert.equal(await page.isVisible('#explorer-points-title'), true);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      } finally {
        await node.stop();
      }
    });

    test(`${name}: exact search shows no index figures as in use; three shards label what the counter counts`, async () => {
      const page = await openConsole(browser, exact, options);
      await login(page);
      await expect(page, '#ov-vectors', '12');
      await expect(page, '#ov-vectors-sub', 'busca exata: sem índice ANN em uso');
      await page.waitForSelector('#ov-health dt');
      const labels = await page.$$eval('#ov-health dt', (dts) => dts.map((d) => d.textContent));
      assert.deepEqual(labels, ['Modo de busca', 'Índice ANN', 'Cache', 'Dados em disco']);
      assert.equal(await factValue(page, 'Modo de busca'), 'exata');
      assert.equal(await factValue(page, 'Índice ANN'), 'não usado (search.mode: exact)');
      // The map samples the stored vectors; no index answers searches.
      await expect(page, '#ov-sample-title', 'Amostra dos vetores');
      await expect(page, '#ov-health-title', 'Busca e armazenamento');
      await page.click('[data-page=monitor]');
      await expect(page, '#mon-fallback-sub', 'busca exata: não se aplica');
      await expect(page, '#mon-sps-title', 'Buscas por segundo');
      await screenshot(page, `states-${name}-exact`);
      await page.context().close();

      // Each search of a client is one search on each of the three shards.
      const before = (await sharded.call('GET', '/v1/admin/overview')).stats.search_requests_total;
      await sharded.call('POST', '/v1/vectors/search', { values: [1, 1, 1], k: 2 });
      const grown = (await sharded.call('GET', '/v1/admin/overview')).stats.search_requests_total - before;
      assert.equal(grown, 3);

      // Its clock stands still: the chart holds the one sample taken on
      // connecting, however long a loaded machine takes to get here.
      const annPage = await openConsole(browser, sharded, { ...options, clock: true });
      await login(annPage);
      await expect(annPage, '#ov-vectors', '12');
      await annPage.waitForSelector('#ov-health dt');
      assert.equal(await factValue(annPage, 'Modo de busca'), 'aproximada (ANN)');
      await expect(annPage, '#ov-sample-title', 'Amostra do índice');
      await expect(annPage, '#ov-health-title', 'Índice e armazenamento');
      assert.equal(await factValue(annPage, 'Perfil ANN'), 'balanced');
      assert.notEqual(await factValue(annPage, 'Ef search'), null);
      await annPage.click('[data-page=monitor]');
      await expect(annPage, '#mon-sps-title', 'Buscas em shards por segundo');
      await expect(annPage, '#chart-searches-title', 'Buscas em shards por segundo');
      await expect(annPage, '#mon-sps-note', 'soma dos 3 shards: cada busca conta uma vez em cada shard');
      assert.match(await annPage.getAttribute('#chart-searches', 'aria-label'), /^Buscas em shards por segundo: 1 amostra/);
      await fitsWidth(annPage);
      await screenshot(annPage, `states-${name}-shards`);
      assert.deepEqual(annPage.errors, []);
      await annPage.context().close();
    });

    test(`${name}: a stopped server marks every status and figure stale, and a map it cannot send says why`, async () => {
      const node = await startTestServer({ controllers: false });
      try {
      await vectors(node, 8);
      const page = await openConsole(browser, node, { ...options, clock: true });
      await login(page);
      await expect(page, '#ov-vectors', '8');
      await expect(page, '#ov-health-mark', 'Operacional');
      await node.stop();
      await page.clock.runFor(3000);
      await expect(page, '#connection', 'Desconectado');
      await expect(page, '#state-text', /^Servidor inacessível desde \d\d:\d\d:\d\d\. Os números abaixo são da última resposta, às \d\d:\d\d:\d\d, e estão desatualizados\.$/);
      assert.equal(await page.$eval('#app', (a) => a.classList.contains('stale')), true);
      // No mark says all is well.
      await expect(page, '#ov-health-mark', 'Sem dados atuais');
      await expect(page, '#mon-health', 'Sem dados atuais');
      await expect(page, '#live-label', 'coleta interrompida');
      assert.equal(await page.$eval('#live', (l) => l.classList.contains('stopped')), true);
      await fitsWidth(page);
      await screenshot(page, `states-${name}-stopped`);

      // The explorer's map was never fetched: its place says the server is gone.
      await page.click('[data-page=explorer]');
      await expect(page, '#explorer-map-note', 'Servidor inacessível: o mapa aparece quando ele voltar a responder.');
      // The map's own failure is one message; the ticks add none.
      await expect(page, '#messages', 'Servidor inacessível');
      await page.clock.runFor(9000);
      assert.equal(await page.locator('#messages .message').count(), 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
      } finally {
        await node.stop();
      }
    });

    test(`${name}: a refused key says so, stops the collection and leads back to the login form`, async () => {
      const node = await startTestServer({ controllers: false });
      try {
        const page = await openConsole(browser, node, { ...options, clock: true });
        await login(page);
        await expect(page, '#ov-vectors', '0');
        // The key rotated on the server: every call is refused from now on.
        await page.route('**/v1/admin/**', (route) =>
          route.fulfill({ status: 401, contentType: 'application/json', body: '{"error":{"code":"unauthorized","message":"unauthorized"}}' }),
        );
        let calls = 0;
        page.on('request', (r) => {
          if (r.url().includes('/v1/admin/overview')) calls++;
        });
        await page.clock.runFor(3000);
        await expect(page, '#connection', 'Chave recusada');
        await expect(page, '#state-text', /^O servidor recusou a chave de API às \d\d:\d\d:\d\d: ela pode ter sido trocada\. A coleta parou; /);
        await expect(page, '#ov-health-mark', 'Sem dados atuais');
        assert.equal(await page.isVisible('#relogin'), true);
        await fitsWidth(page);
        await screenshot(page, `states-${name}-key-refused`);
        await page.clock.runFor(9000);
        assert.equal(calls, 1);

        await page.click('#relogin');
        assert.equal(await page.isVisible('#login-form'), true);
        await expect(page, '#login-error', 'O servidor recusou a chave desta sessão: ela pode ter sido trocada. Informe a chave atual.');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'api-key');
        assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), STORAGE_KEY), null);
        // The current key connects again.
        await page.unroute('**/v1/admin/**');
        await login(page, KEY);
        await expect(page, '#connection', 'Conectado');
        assert.equal(await page.isVisible('#state-banner'), false);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      } finally {
        await node.stop();
      }
    });

    test(`${name}: pages are in the address, the key field has the focus, the dialog its name, and wording fits the pointer`, async () => {
      const page = await openConsole(browser, exact, options);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'api-key');
      await page.route('**/v1/admin/overview', async (route) => {
        const res = await route.fetch();
        const overview = await res.json();
        Object.assign(overview.stats, { cache_bytes: 1028096, cache_items: 2 });
        overview.disk_bytes = 999;
        await route.fulfill({ response: res, json: overview });
      });
      await login(page);
      await expect(page, '#ov-vectors', '12');
      // Sizes move to the next unit before they reach four digits.
      await page.waitForSelector('#ov-health dt');
      assert.equal(await factValue(page, 'Cache'), '1,0 MB · 2 itens');
      assert.equal(await factValue(page, 'Dados em disco'), '999 B · snapshot e log');

      await page.click('[data-page=monitor]');
      await expect(page, '#page-title', 'Monitor');
      await page.click('[data-page=explorer]');
      await expect(page, '#page-title', 'Vector Explorer');
      assert.equal(new URL(page.url()).hash, '#explorer');
      await page.goBack();
      await expect(page, '#page-title', 'Monitor');
      await page.reload();
      await expect(page, '#page-title', 'Monitor');
      assert.equal(await page.isVisible('#page-monitor'), true);
      await page.goBack();
      await expect(page, '#page-title', 'Visão geral');

      await page.click('[data-page=explorer]');
      await expect(page, '#explorer-map', { points: '12' });
      await expect(
        page,
        '#explorer-hover',
        options.touch
          ? 'Toque em um ponto, ou em um ID da lista, para abrir a matriz de valores.'
          : 'Passe o cursor sobre um ponto para inspecionar o ID.',
      );
      await page.click('#explorer-points button >> nth=0');
      await expect(page, '#matrix-dialog', { open: true });
      assert.equal(await page.getByRole('dialog', { name: 'p0' }).count(), 1);
      assert.deepEqual(page.errors, []);
      await closeConsole(page);
    });
  }
});
