// The console against the test node with fake controllers: the monitor
// under a controlled clock, scaling and settings.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { expect } from './expect.mjs';
import { KEY, closeConsole, launchBrowser, login, monitorTicker, openConsole, screenshot, startTestServer } from './harness.mjs';

describe('console against a node with controllers', () => {
  let node;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    node = await startTestServer({ controllers: true });
    const vectors = [];
    for (let i = 0; i < 40; i++) vectors.push({ id: `v${String(i).padStart(2, '0')}`, values: [i % 7, i / 3, 1] });
    await node.call('POST', '/v1/vectors/batch', { vectors });
  });
  after(async () => {
    await browser?.close();
    await node?.stop();
  });

  const search = () => node.call('POST', '/v1/vectors/search', { values: [1, 1, 1], k: 3 });

  test('monitor: rates, the 60-sample window and an interrupted fetch', async () => {
    const page = await openConsole(browser, node, { clock: true });
    // Each tick below ends with its fetch: the samples count one a tick.
    const tick = monitorTicker(page);
    await login(page);
    await expect(page, '#ov-vectors', '40');
    await page.click('[data-page=monitor]');
    await expect(page, '#page-title', 'Monitor');
    await expect(page, '#chart-searches', { points: '1' });
    await expect(page, '#mon-sps', '0,00');
    await expect(page, '#mon-cache', '—');
    await expect(page, '#mon-cache-sub', 'sem leituras');
    // The node searches exactly: no fallback rate to speak of.
    await expect(page, '#mon-fallback', '—');
    await expect(page, '#mon-fallback-sub', 'busca exata: não se aplica');
    await expect(page, '#mon-health', 'Saudável');

    // Six searches in one 3-second period: two a second.
    for (let i = 0; i < 6; i++) await search();
    await tick();
    await expect(page, '#chart-searches', { points: '2' });
    await expect(page, '#mon-sps', '2,00');
    // No searches in the next: back to zero.
    await tick();
    await expect(page, '#chart-searches', { points: '3' });
    await expect(page, '#mon-sps', '0,00');

    // A failed fetch interrupts the collection; the timer goes on. Every
    // mark follows the failed fetch, and the next good one.
    const sampledAt = await page.textContent('#live-time');
    await page.route('**/v1/admin/overview', (route) => route.abort());
    await tick();
    await expect(page, '#live-label', 'coleta interrompida');
    await expect(page, '#live-time', `última amostra às ${sampledAt}`);
    await expect(page, '#chart-searches', { points: '3' });
    await expect(page, '#connection', 'Desconectado');
    await expect(page, '#mon-health', 'Sem dados atuais');
    await expect(page, '#state-text', new RegExp(`^Servidor inacessível desde \\d\\d:\\d\\d:\\d\\d\\. Os números abaixo são da última resposta, às ${sampledAt}, e estão desatualizados\\.$`));
    // The banner says it, once: no message for each failed tick.
    await tick();
    await expect(page, '#messages', '');
    await page.unroute('**/v1/admin/overview');
    await tick();
    await expect(page, '#chart-searches', { points: '4' });
    await expect(page, '#connection', 'Conectado');
    await expect(page, '#live-label', 'Ao vivo');
    await expect(page, '#mon-health', 'Saudável');
    assert.equal(await page.isVisible('#state-banner'), false);

    // 61 samples in all: the charts hold the newest 60.
    for (let n = 5; n <= 61; n++) {
      const before = await page.textContent('#live-time');
      await tick();
      if (n <= 60) await expect(page, '#chart-searches', { points: String(n) });
      else await expect(page, '#live-time', new RegExp('^(?!' + before + '$)'));
    }
    for (const chart of ['#chart-searches', '#chart-memory', '#chart-replication']) {
      await expect(page, chart, { points: '60' });
    }
    // Two series on the memory chart, 60 points each, and the newest dot.
    const lines = await page.$$eval('#chart-memory polyline', (ps) => ps.map((p) => p.getAttribute('points').split(' ').length));
    assert.deepEqual(lines, [60, 60]);
    assert.equal(await page.locator('#chart-memory circle').count(), 2);
    assert.equal(await page.locator('#chart-memory line.grid').count(), 4);
    await expect(page, '#mon-resources', /^Vetores40Tarefas concorrentes\d+Memória residente \(RSS\).+Dados em disco.+ · snapshot e logFalhas de replicação0$/);

    // The rates over figures the node would need a long run to reach, as
    // if it searched through its approximate index.
    await page.route('**/v1/admin/overview', async (route) => {
      const res = await route.fetch();
      const overview = await res.json();
      overview.search_mode = 'ann';
      Object.assign(overview.stats, {
        cache_hits_total: 3,
        cache_misses_total: 1,
        ann_searches_total: 8,
        ann_search_fallbacks_total: 1,
        replication_pending: 150,
        replication_committed: 2000,
        replication_applied: 1850,
      });
      await route.fulfill({ response: res, json: overview });
    });
    await tick();
    await expect(page, '#mon-cache', '75,0%');
    await expect(page, '#mon-fallback', '12,5%');
    await expect(page, '#mon-lag', '150');
    await expect(page, '#mon-health', 'Atenção');
    await expect(page, '#chart-replication', { points: '60' });
    await screenshot(page, 'monitor');
    assert.deepEqual(page.errors, []);
    await closeConsole(page);
  });

  test('cluster: scaling asks first, calls, reports and reloads', async () => {
    const page = await openConsole(browser, node);
    await login(page);
    await page.click('[data-page=cluster]');
    await expect(page, '#cluster-provider', 'kubernetes');
    await expect(page, '#node-name', 'atrium');
    await expect(page, '#cluster-nodes', 'atrium-0ready');
    await expect(page, '#cluster-hint', 'Prontos: 1 de 1');
    await expect(page, '#scale-up', { disabled: false });
    // One node: never removed.
    await expect(page, '#scale-down', { disabled: true });

    const scaleCalls = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/v1/admin/cluster/scale')) scaleCalls.push(r);
    });
    const questions = [];
    const answerNext = (accept) =>
      page.once('dialog', (d) => {
        questions.push(d.message());
        return accept ? d.accept() : d.dismiss();
      });

    // Declined: nothing is sent.
    answerNext(false);
    await page.click('#scale-up');
    await expect(page, '#cluster-hint', 'Prontos: 1 de 1');
    assert.equal(scaleCalls.length, 0);

    answerNext(true);
    await page.click('#scale-up');
    await expect(page, '#messages', 'Escala desejada atualizada para 2');
    await expect(page, '#cluster-nodes', 'atrium-0readyatrium-1ready');
    await expect(page, '#scale-down', { disabled: false });
    assert.equal(scaleCalls.length, 1);
    assert.deepEqual(scaleCalls[0].postDataJSON(), { delta: 1 });
    assert.equal(scaleCalls[0].headers()['content-type'], 'application/json');
    assert.equal(scaleCalls[0].headers()['x-api-key'], KEY);
    await screenshot(page, 'cluster-scaling');

    answerNext(true);
    await page.click('#scale-down');
    await expect(page, '#cluster-hint', 'Prontos: 1 de 1');
    await expect(page, '#scale-down', { disabled: true });
    assert.deepEqual(scaleCalls[1].postDataJSON(), { delta: -1 });
    assert.deepEqual(questions, ['Adicionar um nó ao cluster?', 'Adicionar um nó ao cluster?', 'Remover um nó do cluster?']);

    // "Atualizar" reads the overview and the cluster again.
    const reads = [];
    page.on('request', (r) => reads.push(new URL(r.url()).pathname));
    await page.click('#refresh');
    await expect(page, '#messages >> nth=-1', /Dados atualizados$/);
    // The monitor's own poll may read the overview once more meanwhile on a
    // slow machine.
    assert.deepEqual([...new Set(reads)].sort(), ['/v1/admin/cluster', '/v1/admin/overview']);

    // A refused call shows the envelope's message, or the status without one.
    await page.route('**/v1/admin/cluster/scale', (route) =>
      route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":{"code":"scale_failed","message":"quota exceeded"}}' }),
    );
    answerNext(true);
    await page.click('#scale-up');
    await expect(page, '#messages .error', 'Falha ao escalar o cluster (quota exceeded)');
    await page.route('**/v1/admin/cluster/scale', (route) => route.fulfill({ status: 503, body: '' }));
    answerNext(true);
    await page.click('#scale-up');
    await expect(page, '#messages .error >> nth=-1', 'Serviço indisponível (HTTP 503)');
    await page.context().close();
  });

  test('settings: typed changes are saved at once', async () => {
    const page = await openConsole(browser, node);
    await login(page);
    await page.click('[data-page=settings]');
    // The groups appear once the settings have been fetched.
    await page.waitForSelector('#config-groups h4');
    const groups = await page.$$eval('#config-groups h4', (hs) => hs.map((h) => h.textContent));
    assert.deepEqual(groups, ['search', 'cache']);
    const notes = await page.$$eval('.config-row', (rows) => rows.map((r) => [r.querySelector('code').textContent, r.querySelector('input').value, r.querySelector('.badge').textContent]));
    assert.deepEqual(notes, [
      ['search.ann_ef_search', '64', 'aplicação imediata'],
      ['search.mode', 'exact', 'requer reinício'],
      ['cache.enabled', 'false', 'aplicação imediata'],
    ]);
    await expect(page, '#save-config', { disabled: true });

    await page.fill('[data-path="search.ann_ef_search"]', '128');
    await expect(page, '#save-config', { disabled: false });
    await page.fill('[data-path="search.mode"]', '96');
    await page.fill('[data-path="cache.enabled"]', 'true');
    await screenshot(page, 'settings');

    const patch = page.waitForRequest((r) => r.method() === 'PATCH');
    await page.click('#save-config');
    const sent = await patch;
    // Each change keeps the type of the field's current value.
    assert.deepEqual(sent.postDataJSON(), { changes: { 'search.ann_ef_search': 128, 'search.mode': '96', 'cache.enabled': true } });
    assert.equal(sent.headers()['content-type'], 'application/json');
    await expect(page, '#messages', 'Configuração salva. Reinício controlado necessário.');
    await expect(page, '#save-config', { disabled: true });
    assert.equal(await page.inputValue('[data-path="search.ann_ef_search"]'), '128');
    const stored = await node.call('GET', '/v1/admin/config');
    assert.deepEqual(stored.fields.map((f) => f.value), [128, '96', true]);

    // A boolean is true only for the text "true".
    await page.fill('[data-path="cache.enabled"]', 'yes');
    const second = page.waitForRequest((r) => r.method() === 'PATCH');
    await page.click('#save-config');
    assert.deepEqual((await second).postDataJSON(), { changes: { 'cache.enabled': false } });
    await expect(page, '#save-config', { disabled: true });
    await page.context().close();
  });
});

describe('console when its node stops', () => {
  let node;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    node = await startTestServer({ controllers: false });
  });
  after(async () => {
    await browser?.close();
    await node?.stop();
  });

  const offline = (page) => page.$eval('#node-status', (e) => e.classList.contains('offline'));

  test('the status turns disconnected and a refresh says the server is unreachable', async () => {
    const page = await openConsole(browser, node, { clock: true });
    await login(page);
    await expect(page, '#ov-vectors', '0');
    await expect(page, '#connection', 'Conectado');
    assert.equal(await offline(page), false);

    await node.stop();
    await page.clock.runFor(3000);
    await expect(page, '#connection', 'Desconectado');
    assert.equal(await offline(page), true);
    await expect(page, '#state-text', /^Servidor inacessível desde /);

    // A refresh asked for says what failed, in one message however often
    // it is asked. The browser's own network error is not shown.
    await page.click('#refresh');
    await expect(page, '#messages .error', 'Servidor inacessível');
    await page.click('#refresh');
    await page.click('#refresh');
    await page.clock.runFor(1000);
    assert.equal(await page.locator('#messages .message').count(), 1);
    await expect(page, '#connection', 'Desconectado');
    await screenshot(page, 'disconnected');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
