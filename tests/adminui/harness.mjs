// Shared pieces of the console's browser tests: starting a node, starting
// Chromium, logging in, and the screenshots kept under the build tree.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';
import { waitFor } from './expect.mjs';

export const KEY = 'atrium-test-key';
export const STORAGE_KEY = 'brindlow.admin.apiKey';

const artifacts = process.env.ADMINUI_ARTIFACTS || path.join(os.tmpdir(), 'brindlow-adminui');

export async function screenshot(page, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name + '.png'), fullPage: true });
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A running node; stop() ends it and removes its data.
class Node {
  constructor(child, dir, stopByInput = false) {
    this.child = child;
    this.stopByInput = stopByInput;
    this.base = null;
    this.dir = dir;
    this.log = '';
    child.stderr.on('data', (d) => {
      this.log += d;
    });
  }

  listening(port) {
    this.base = `http://127.0.0.1:${port}`;
    return this;
  }

  // An API call with the key, as the console makes it.
  async call(method, route, body) {
    const headers = { 'X-API-Key': KEY };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(this.base + route, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  // The test node stops when its input closes, the program on SIGTERM.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = once(this.child, 'exit');
      this.child.stdin.end();
      if (!this.stopByInput) this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // A node that did not come up is stopped and its data removed before the
  // test fails: a process left running would hold the test runner open.
  async fail(message) {
    await this.stop();
    throw new Error(message);
  }
}

// The environment a node starts with: this process's, without the server's
// settings (VECTOR_DB_*), which a user may have exported (VECTOR_DB_PORT for
// make run) and which would override the test's configuration; then the
// settings the test gives.
function nodeEnvironment(settings = {}) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (!name.startsWith('VECTOR_DB_')) env[name] = value;
  }
  return { ...env, ...settings };
}

// The server program, with administration and authentication on and the
// key from the environment, and env's further settings. The port was free
// when chosen, but another process may take it before the program listens:
// the program is then started again on another, a few times.
export async function startServerProgram(env = {}, attempts = 5) {
  const binary = process.env.BRINDLOW_SERVER;
  if (!binary) throw new Error('BRINDLOW_SERVER is not set');
  const dir = tempDir('brindlow-adminui-');
  const port = await freePort();
  const config = path.join(dir, 'config.yaml');
  fs.writeFileSync(
    config,
    `server:\n  port: "${port}"\n` +
      `database:\n  snapshot_path: "${dir}/data/snapshot.json"\n  wal_path: "${dir}/data/wal.log"\n` +
      `  vector_path: "${dir}/data/vectors"\n`,
  );
  const child = spawn(binary, ['-config', config], {
    env: nodeEnvironment({
      VECTOR_DB_ADMIN_ENABLED: 'true',
      VECTOR_DB_SECURITY_AUTH_ENABLED: 'true',
      VECTOR_DB_SECURITY_API_KEY: KEY,
      ...env,
    }),
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  const node = new Node(child, dir).listening(port);
  // A bound that only ends a broken run, not a guess at how long a start takes.
  const deadline = Date.now() + 60000;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      if (attempts > 1 && node.log.includes('address already in use')) {
        await node.stop();
        return startServerProgram(env, attempts - 1);
      }
      return node.fail('server exited: ' + node.log);
    }
    try {
      if ((await fetch(node.base + '/health')).ok) return node;
    } catch (_) {
      // Not listening yet.
    }
    if (Date.now() > deadline) return node.fail('server did not start: ' + node.log);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The test node (test_server.cc); with controllers, a scalable cluster and
// three settings.
export async function startTestServer({ controllers }) {
  const binary = process.env.ADMINUI_TEST_SERVER;
  if (!binary) throw new Error('ADMINUI_TEST_SERVER is not set');
  const dir = tempDir('brindlow-adminui-');
  const args = [dir, KEY];
  if (controllers) args.push('--controllers');
  const child = spawn(binary, args, { env: nodeEnvironment(), stdio: ['pipe', 'pipe', 'pipe'] });
  const node = new Node(child, dir, true);
  const lines = readline.createInterface({ input: child.stdout });
  const exited = once(child, 'exit').then(() => {
    throw new Error('test server exited: ' + node.log);
  });
  exited.catch(() => {});
  let port;
  try {
    port = await Promise.race([
      (async () => {
        for await (const line of lines) {
          const m = /^PORT (\d+)$/.exec(line);
          if (m) return Number(m[1]);
        }
        throw new Error('test server printed no port: ' + node.log);
      })(),
      exited,
    ]);
  } catch (err) {
    return node.fail(err.message);
  }
  return node.listening(port);
}

export async function launchBrowser() {
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  // A fresh profile directory is made for every launch.
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
}

// touch: a phone's screen, which has no pointer that hovers.
export async function openConsole(browser, node, { clock, viewport = { width: 1280, height: 860 }, touch = false } = {}) {
  const context = await browser.newContext({ viewport, locale: 'pt-BR', hasTouch: touch, isMobile: touch });
  if (clock) {
    // Time moves only when the test moves it.
    await context.clock.install({ time: new Date('2026-03-02T12:00:00Z') });
    await context.clock.pauseAt(new Date('2026-03-02T12:00:01Z'));
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  page.errors = errors;
  await page.goto(node.base + '/admin/');
  return page;
}

// Closes the page's context once its route handlers have returned: a
// handler that fetches the real answer may still be waiting for it when the
// test ends (the console polls), and its context must not go away under it.
export async function closeConsole(page) {
  await page.unrouteAll({ behavior: 'wait' });
  await page.context().close();
}

// The console's monitor period: each tick fetches the overview once.
const MONITOR_PERIOD_MS = 3000;

// For a page opened with a clock: a function that moves the clock one
// monitor period and returns once the overview fetch the tick started has
// ended, answered or failed, and no other is on its way. Moving the clock
// alone does not wait for the fetch: on a loaded machine a tick's answer
// could land after the test moved on, a later one beside it. Made before
// the console connects, so that every fetch it makes is counted.
export function monitorTicker(page) {
  let started = 0;
  let ended = 0;
  const overview = (r) => new URL(r.url()).pathname === '/v1/admin/overview';
  page.on('request', (r) => {
    if (overview(r)) started++;
  });
  const end = (r) => {
    if (overview(r)) ended++;
  };
  page.on('requestfinished', end);
  page.on('requestfailed', end);
  return async () => {
    const before = started;
    await page.clock.runFor(MONITOR_PERIOD_MS);
    await waitFor(() => started > before && ended === started, 'the tick fetched the overview');
  };
}

export async function login(page, key = KEY) {
  await page.fill('#api-key', key);
  await page.click('#connect');
}
