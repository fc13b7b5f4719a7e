// velquoran-mcp as an agent meets it: the official TypeScript SDK's Client starts it over stdio
// and talks to it while velquoran-sim plays the desktop client.
//
//   node sdk_test.mjs BIN_DIR
//
// BIN_DIR holds velquoran-mcp, velquoran-cli and velquoran-sim: a build folder, or the bin
// folder of an installed tree (run_installed.sh, as the mcp_sdk test runs it).

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const buildDir = process.argv[2];
assert.ok(buildDir, 'usage: node sdk_test.mjs BIN_DIR');
const MCP = join(buildDir, 'velquoran-mcp');
const CLI = join(buildDir, 'velquoran-cli');
const SIM = join(buildDir, 'velquoran-sim');

const KEY = 'sdk-test-key-5a1f';
const ENVIRONMENT = 11895682;
const SLOW_DISPLAYS_MS = 1000;
const CANCELLED_MS = 2000;

// A clean environment for every program started: no settings, proxies or locale of the caller's,
// only the sanitizers' options of a sanitizer build.
function cleanEnvironment(extra = {}) {
  const env = { PATH: '/usr/bin:/bin', LANG: 'C.UTF-8' };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return { ...env, ...extra };
}

function withTimeLimit(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Starts the simulator on a free port, without the IPC socket; resolves with its port once its
// banner is out.
function startSim(logPath) {
  const sim = spawn(
    SIM,
    [
      '--port', '0', '--no-ipc', '--quiet', '--exit-after', '120', '--api-key', KEY,
      '--log', logPath,
      '--fail', '/api/v1/browser/foreground=1:not in front',
      '--latency', '/api/v1/browser/arrange=3000',
      '--latency', `/api/v1/display/all=${SLOW_DISPLAYS_MS}`,
      '--latency', `/api/v1/cache/clear=${CANCELLED_MS}`,
    ],
    { env: cleanEnvironment(), stdio: ['ignore', 'pipe', 'inherit'] });
  return withTimeLimit(new Promise((resolve, reject) => {
    let banner = '';
    sim.stdout.on('data', (chunk) => {
      banner += chunk;
      const port = /http:\/\/127\.0\.0\.1:(\d+)/.exec(banner);
      if (port && banner.includes('Stop with Ctrl-C or SIGTERM.')) resolve({ sim, port: port[1] });
    });
    sim.on('exit', (code) => reject(new Error(`velquoran-sim exited with ${code}: ${banner}`)));
  }), 20000, 'velquoran-sim start');
}

async function connect(port, options = []) {
  const transport = new StdioClientTransport({
    command: MCP,
    args: ['-p', port, ...options],
    env: cleanEnvironment({ VELQUORAN_LOCAL_API_KEY: KEY }),
    stderr: 'pipe',
  });
  let diagnostics = '';
  const client = new Client({ name: 'velquoran-sdk-test', version: '1.0.0' });
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await withTimeLimit(client.connect(transport), 20000, 'initialize');
  transport.stderr.on('data', (chunk) => { diagnostics += chunk; });
  return { client, errors, diagnostics: () => diagnostics };
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

function requestLog(logPath) {
  return readFileSync(logPath, 'utf8').split('\n').filter((line) => line !== '')
    .map((line) => JSON.parse(line));
}

const work = mkdtempSync(join(tmpdir(), 'velquoran-mcp-sdk-'));
const logPath = join(work, 'requests.log');
const { sim, port } = await startSim(logPath);
const session = await connect(port);
const shortTimeout = await connect(port, ['--timeout', '1']);
const seenTexts = [];

async function call(connection, name, args, options) {
  const result = await withTimeLimit(
    connection.client.callTool({ name, arguments: args }, undefined, options), 20000, name);
  seenTexts.push(textOf(result));
  return result;
}

test.after(async () => {
  await session.client.close();
  await shortTimeout.client.close();
  sim.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
});

test('the server introduces itself with the negotiated version', () => {
  assert.deepEqual(session.client.getServerVersion().name, 'velquoran-mcp');
  assert.deepEqual(session.client.getServerCapabilities(), { tools: {} });
});

test('tools/list gives one tool per subcommand plus client-version', async () => {
  const { tools } = await session.client.listTools();
  assert.equal(tools.length, 70);
  const names = new Set(tools.map((tool) => tool.name));
  for (const name of ['start-browser', 'stop-browser', 'browser-status', 'env-list',
    'client-version']) {
    assert.ok(names.has(name), name);
  }
  for (const tool of tools) assert.equal(tool.inputSchema.type, 'object', tool.name);
  const start = tools.find((tool) => tool.name === 'start-browser');
  assert.match(start.description, /POST \/api\/v1\/browser\/start/);
  assert.ok('containerCode' in start.inputSchema.properties);
});

test('start-browser, browser-status and stop-browser drive the simulated environment',
  async () => {
    const started = await call(session, 'start-browser', { containerCode: ENVIRONMENT });
    assert.equal(started.isError, false, textOf(started));
    assert.equal(started.structuredContent.code, 0);
    assert.equal(textOf(started), JSON.stringify(started.structuredContent, null, 2) + '\n');

    const status = await call(session, 'browser-status', {});
    assert.equal(status.isError, false, textOf(status));
    assert.match(textOf(status), new RegExp(String(ENVIRONMENT)));

    const stopped = await call(session, 'stop-browser', { containerCode: ENVIRONMENT });
    assert.equal(stopped.isError, false, textOf(stopped));
  });

test('a call sends the bytes velquoran-cli sends for the same body', async () => {
  const body = { containerCode: ENVIRONMENT, args: ['--x', 'ü'], z: null, a: 1.5 };
  await call(session, 'stop-browser', body);
  execFileSync(CLI, ['-p', port, 'stop-browser', '--json', JSON.stringify(body)],
    { env: cleanEnvironment({ VELQUORAN_LOCAL_API_KEY: KEY }), stdio: 'ignore' });
  const stops = requestLog(logPath).filter((entry) => entry.path === '/api/v1/browser/stop');
  const [fromServer, fromCli] = stops.slice(-2);
  // The log holds a JSON body as its value; written out again in the order it came, the two
  // agree member for member (the byte-for-byte check is the C++ end-to-end test's).
  assert.equal(JSON.stringify(fromServer.body), JSON.stringify(fromCli.body));
  assert.equal(fromServer.authorization, true);
});

test('a failure code is an error result with the reply as its text', async () => {
  const failed = await call(session, 'foreground-browser', { containerCode: ENVIRONMENT });
  assert.equal(failed.isError, true);
  assert.equal(failed.structuredContent.code, 1);
  assert.match(textOf(failed), /not in front/);
});

test('a time-out is an error result holding the time-out object', async () => {
  const timedOut = await call(shortTimeout, 'arrange-browsers', {});
  assert.equal(timedOut.isError, true);
  assert.equal(timedOut.structuredContent.code, 408);
  assert.match(textOf(timedOut), /CLI request timeout after 1s/);
});

test('a cancelled call is abandoned: its promise rejects and no result ever comes', async () => {
  const abort = new AbortController();
  const begun = Date.now();
  const pending = session.client.callTool({ name: 'clear-cache', arguments: {} }, undefined,
    { signal: abort.signal });
  setTimeout(() => abort.abort('no longer wanted'), 300);
  await assert.rejects(pending);
  assert.ok(Date.now() - begun < CANCELLED_MS);
  // Past the time the reply would have taken: nothing unexpected arrived meanwhile, and the
  // server still answers.
  await new Promise((resolve) => setTimeout(resolve, CANCELLED_MS + 500));
  await session.client.ping();
  assert.deepEqual(session.errors, []);
});

test('ten slow calls side by side take about the time of one', async () => {
  const begun = Date.now();
  const results = await Promise.all(Array.from({ length: 10 }, () =>
    call(session, 'list-displays', {})));
  const took = Date.now() - begun;
  for (const result of results) assert.equal(result.isError, false, textOf(result));
  // One at a time would take ten times as long, and even two rounds twice.
  assert.ok(took < 1.9 * SLOW_DISPLAYS_MS, `ten calls took ${took} ms`);
});

test('no key shows in any result or diagnostic', () => {
  for (const text of seenTexts) assert.ok(!text.includes(KEY));
  assert.ok(!session.diagnostics().includes(KEY));
  assert.ok(!shortTimeout.diagnostics().includes(KEY));
});
