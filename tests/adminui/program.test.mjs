// The console against the server program: administration and
// authentication on, the key from the environment, no controllers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { NO_CLUSTER_CONTROL, NO_CONFIG_CONTROL } from './catalogue.mjs';
import { expect } from './expect.mjs';
import { KEY, STORAGE_KEY, launchBrowser, login, openConsole, screenshot, startServerProgram } from './harness.mjs';

// An ID made of markup: it must show as text and never run.
const MARKUP_ID = '<img src=x onerror="window.__ran=1">';

describe('console against the server program', () => {
  let node;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    node = await startServerProgram();
    await node.call('POST', '/v1/vectors/batch', {
      vectors: [
        { id: 'alpha', values: [1, 2] },
        { id: MARKUP_ID, values: [2, 1] },
        { id: 'gamma', values: [0.25, -3.5] },
      ],
    });
  });
  after(async () => {
    await browser?.close();
    await node?.stop();
  });

  test('a wrong key keeps the form, shows the API text and stores nothing', async () => {
    const page = await openConsole(browser, node);
    await screenshot(page, 'login');
    await login(page, 'not-the-key');
    // The console's sentence, with the API's text as the detail.
    await expect(page, '#login-error', 'Falha de autenticação (unauthorized)');
    assert.equal(await page.isVisible('#login-form'), true);
    assert.equal(await page.isVisible('#app'), false);
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    await page.context().close();
  });

  test('login, overview, reload from tab storage, logout', async () => {
    const page = await openConsole(browser, node);
    await login(page);
    await expect(page, '#ov-vectors', '3');
    assert.equal(await page.isVisible('#login'), false);
    assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), STORAGE_KEY), KEY);
    // Nothing in longer-lived storage.
    assert.equal(await page.evaluate(() => localStorage.length), 0);

    // The program searches exactly by default: no index figures as if in use.
    await expect(page, '#ov-vectors-sub', 'busca exata: sem índice ANN em uso');
    await expect(page, '#ov-nodes', '1/1');
    // A node without cluster control, in the console's words.
    await expect(page, '#ov-nodes-sub', 'nó único');
    await expect(page, '#node-name', 'nó local');
    await expect(page, '#ov-uptime', /^\d+s$/);
    await expect(page, '#ov-uptime-sub', /^\d+ tarefas concorrentes$/);
    await expect(page, '#ov-memory', /^\d+(,\d)? (MB|GB)$/);
    await expect(page, '#ov-memory-sub', /^heap do alocador: \d+(,\d)? (B|KB|MB|GB) em uso, \d+(,\d)? (B|KB|MB|GB) mapeados$/);
    await expect(page, '#overview-map', { points: '3' });
    await page.waitForSelector('#ov-health dt');
    const health = await page.$$eval('#ov-health dt', (dts) => dts.map((d) => d.textContent));
    assert.deepEqual(health, ['Modo de busca', 'Índice ANN', 'Cache', 'Dados em disco']);
    // The disk of the memory store is its snapshot and log, written by now.
    await expect(page, '#ov-health .fact:nth-child(4) dd', /^\d+(,\d)? (B|KB|MB) · snapshot e log$/);
    assert.notEqual(await page.textContent('#ov-health .fact:nth-child(4) dd'), '0 B · snapshot e log');
    await expect(page, '#page-title', 'Visão geral');
    await expect(page, '#updated-at', /^\d{2}:\d{2}$/);
    await screenshot(page, 'overview');

    await page.reload();
    await expect(page, '#ov-vectors', '3');
    assert.equal(await page.isVisible('#login'), false);

    await Promise.all([page.waitForEvent('load'), page.click('#logout')]);
    assert.equal(await page.isVisible('#login-form'), true);
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    await page.context().close();
  });

  test('a stored key the server refuses ends the session', async () => {
    const page = await openConsole(browser, node);
    await page.evaluate((k) => sessionStorage.setItem(k, 'stale-key'), STORAGE_KEY);
    await page.reload();
    await expect(page, '#login-error', 'Sessão expirada: Falha de autenticação (unauthorized)');
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    await page.context().close();
  });

  test('explorer: hover names a point, a click opens its matrix, markup stays text', async () => {
    const page = await openConsole(browser, node);
    await login(page);
    await expect(page, '#ov-vectors', '3');
    const mapCall = page.waitForRequest((r) => r.url().includes('/v1/admin/vectors/map?limit=180'));
    await page.click('[data-page=explorer]');
    const request = await mapCall;
    assert.equal(request.headers()['x-api-key'], KEY);
    assert.equal(request.headers()['content-type'], undefined);
    await expect(page, '#explorer-summary', '3 vetores · 2 dimensões');
    await expect(page, '#explorer-map', { points: '3' });

    const map = await node.call('GET', '/v1/admin/vectors/map?limit=180');
    const box = await page.locator('#explorer-map').boundingBox();
    const at = (p, dx = 0, dy = 0) => [
      box.x + 24 + p.x * (box.width - 48) + dx,
      box.y + 24 + (1 - p.y) * (box.height - 48) + dy,
    ];
    const markup = map.points.find((p) => p.id === MARKUP_ID);

    // Within 12 pixels the point is picked; beyond, none is.
    await page.mouse.move(...at(markup, 8, -8));
    await expect(page, '#explorer-hover', `vector: ${MARKUP_ID} · 2 dimensões · clique para abrir a matriz`);
    await page.mouse.move(...at(markup, 10, 10));
    await expect(page, '#explorer-hover', 'Passe o cursor sobre um ponto para inspecionar o ID.');

    await page.mouse.move(...at(markup));
    await page.mouse.click(...at(markup));
    await expect(page, '#matrix-dialog', { open: true });
    await expect(page, '#matrix-title', MARKUP_ID);
    await expect(page, '#matrix-shape', '1 × 2 · valores float64 da representação original');
    const cells = await page.$$eval('#matrix-cells .cell', (cs) => cs.map((c) => c.textContent));
    // Up to seven significant digits in the page's pt-BR format, without
    // trailing zeros.
    assert.deepEqual(cells, ['[0, 0]2', '[0, 1]1']);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await screenshot(page, 'explorer-matrix');

    await page.click('#matrix-close');
    await expect(page, '#matrix-dialog', { open: false });

    // A click beside the dialog closes it too.
    const gamma = map.points.find((p) => p.id === 'gamma');
    await page.mouse.move(...at(gamma));
    await page.mouse.click(...at(gamma));
    await expect(page, '#matrix-title', 'gamma');
    await expect(page, '#matrix-cells', '[0, 0]0,25[0, 1]-3,5');
    await page.mouse.click(5, 5);
    await expect(page, '#matrix-dialog', { open: false });
    await page.mouse.move(...at(gamma));
    await screenshot(page, 'explorer');

    const bigger = page.waitForRequest((r) => r.url().includes('/v1/admin/vectors/map?limit=500'));
    await page.selectOption('#sample-size', '500');
    await bigger;
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('standalone cluster and settings without a controller', async () => {
    const page = await openConsole(browser, node);
    await login(page);
    await page.click('[data-page=cluster]');
    await expect(page, '#cluster-provider', 'nó único');
    await expect(page, '#cluster-nodes', 'brindlow-0ready');
    await expect(page, '#scale-up', { disabled: true });
    await expect(page, '#scale-down', { disabled: true });
    await expect(page, '#cluster-hint', NO_CLUSTER_CONTROL);
    await screenshot(page, 'cluster-standalone');

    await page.click('[data-page=settings]');
    await expect(page, '#page-title', 'Configurações');
    // Not an error: where the stock server's settings come from.
    await expect(page, '#config-groups', NO_CONFIG_CONTROL);
    assert.equal(await page.isVisible('#config-note'), false);
    assert.equal(await page.locator('#config-groups .config-error, #config-groups [role=alert]').count(), 0);
    assert.equal(await page.isVisible('#save-config'), false);
    await screenshot(page, 'settings-standalone');
    await page.context().close();
  });

  test('the logo is served as an image and is the page icon', async () => {
    const page = await openConsole(browser, node);
    const res = await page.request.get(node.base + '/admin/brindlow-logo.png');
    assert.equal(res.status(), 200);
    assert.equal(res.headers()['content-type'], 'image/png');
    assert.equal(res.headers()['cache-control'], 'no-store');
    assert.deepEqual([...(await res.body()).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
    assert.equal(await page.getAttribute('link[rel=icon]', 'href'), 'brindlow-logo.png');
    // The image decodes in the page.
    const width = await page.$eval('.login-logo', (img) => img.decode().then(() => img.naturalWidth));
    assert.equal(width, 64);
    assert.equal(await page.title(), 'Brindlow Atrium');
    assert.equal(await page.getAttribute('html', 'lang'), 'pt-BR');
    await page.context().close();
  });
});
