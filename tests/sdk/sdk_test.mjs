// The gateway as the official OpenAI Node SDK sees it. The test variant of the server binary runs
// in a temporary sandbox with the fake upstream posing as api.openai.com behind HTTPS_PROXY; a
// client key comes from the admin API (apikeys.create on rpc.sock); then each check drives one
// behaviour through the SDK over rest.sock: the models list, chat, streamed chat through the
// SDK's stream helper (text and tool calls), embeddings in the SDK's default Base64 encoding,
// speech, a transcription upload, the SDK's error classes for the gateway's refusals, and two
// streams that fail upstream.
//
//   node sdk_test.mjs <nimbra_trevalo_server_test> <fake_upstream>
//
// The packages and the Node binary are pinned by package-lock.json beside this file; scripts/setup
// installs them outside the source tree and ./run starts this script with them (TREVALO_SDK_DIR
// names the folder that holds their node_modules; without it, this folder). undici is pinned to
// the release line that the pinned Node bundles, so that an undici Agent is a dispatcher Node's
// own fetch accepts, and the SDK keeps Node's fetch and FormData as it does for most of its
// users (undici's fetch cannot send Node's FormData, so uploads fail with it). Every check runs;
// a failed one prints "FAIL <name>: <reason>", and the exit status is 1 when any failed. Both
// child processes are stopped and the sandbox removed however the script ends.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
if (process.argv.length !== 4) {
  console.error('usage: node sdk_test.mjs <nimbra_trevalo_server_test> <fake_upstream>');
  process.exit(2);
}
// Absolute: the gateway starts in the sandbox's working directory.
const [serverBinary, fakeBinary] = process.argv.slice(2).map((file) => path.resolve(file));

const require = createRequire(path.join(process.env.TREVALO_SDK_DIR || here, 'package.json'));
const OpenAI = require('openai');
const undici = require('undici');
const { VERSION: sdkVersion } = require('openai/version');
const undiciVersion = require('undici/package.json').version;
const releaseLine = (version) => version.split('.').slice(0, 2).join('.');
if (releaseLine(undiciVersion) !== releaseLine(process.versions.undici)) {
  console.error(
    `sdk test: undici ${undiciVersion} in package.json, Node ${process.version} bundles ` +
      `undici ${process.versions.undici}: pin the same release line`,
  );
  process.exit(1);
}

// The SDK reads OPENAI_BASE_URL, OPENAI_ORG_ID and the like from the environment: none of the
// caller's may reach these requests.
for (const name of Object.keys(process.env)) {
  if (name.startsWith('OPENAI_')) delete process.env[name];
}

// Model names of the gateway and the fake upstream's directives behind them
// (tools/fake_upstream/README.md).
const MODELS = {
  'chat-m': { model_id: 'gpt+chunks-3' },
  'chat-tools': { model_id: 'gpt+tools' },
  'chat-503': { model_id: 'gpt+fail-503' },
  'chat-cut': { model_id: 'gpt+chunks-5+cut-after-2' },
  speech: { model_id: 'voice+chunks-4', capabilities: ['tts'] },
  'whisper-1': { model_id: 'whisper-up', capabilities: ['stt'] },
  embed: { model_id: 'embed-up', capabilities: ['embedding'] },
};

function modelsFile() {
  let out = 'models:\n';
  for (const [name, { model_id: id, capabilities }] of Object.entries(MODELS)) {
    out += `  ${name}:\n    display_name: ${name}\n`;
    if (capabilities) out += `    capabilities: [${capabilities.join(', ')}]\n`;
    out += '    backends:\n';
    out += `      - {provider: openai, model_id: "${id}", priority: 1, `;
    out += 'input_cost: 1, output_cost: 1}\n';
  }
  return out;
}

// The fake's chat content for N chunks: "chunk1 chunk2 ... ".
const chunkWords = (n) => Array.from({ length: n }, (_, i) => `chunk${i + 1} `).join('');

// ---------------------------------------------------------------------------------------------
// Sandbox and child processes

const sandbox = fs.mkdtempSync(path.join(os.tmpdir(), 'trevalo-sdk-'));
const children = new Set();

// Whatever ends the script (a thrown error, a signal, process.exit) stops the children and
// removes the sandbox; the orderly path below does the same with SIGTERM first.
function cleanUpNow() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
  children.clear();
  fs.rmSync(sandbox, { recursive: true, force: true });
}
process.on('exit', cleanUpNow);
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.on(signal, () => {
    console.error(`sdk test: ${signal}, stopping`);
    process.exit(128 + number);
  });
}

// The variables a sanitizer build of either program needs, passed on when the caller sets them.
function sanitizerOptions() {
  const out = {};
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[name]) out[name] = process.env[name];
  }
  return out;
}

// A child process whose standard output and error are read line by line as they come.
class Child {
  constructor(name, file, args, options) {
    this.name = name;
    this.lines = [];
    this.errors = [];
    this.process = spawn(file, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(this.process);
    this.spawned = new Promise((resolve, reject) => {
      this.process.once('spawn', resolve);
      this.process.once('error', (error) => reject(new Error(`${name}: ${error.message}`)));
    });
    this.exited = new Promise((resolve) => {
      // 'exit' comes first; 'close' once the output is read to its end as well.
      const status = (code, signal) => code ?? 128 + os.constants.signals[signal];
      this.process.once('exit', (code, signal) => {
        this.status = status(code, signal);
        if (!this.stopping) console.log(`${name} exited with status ${this.status}`);
      });
      this.process.once('close', (code, signal) => {
        children.delete(this.process);
        resolve(status(code, signal));
      });
    });
    this.waiters = [];
    readline.createInterface({ input: this.process.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const waiter of [...this.waiters]) waiter(line);
    });
    readline.createInterface({ input: this.process.stderr }).on('line', (line) => {
      this.errors.push(line);
    });
  }

  // The first line from now on that `test` accepts; rejects when the process ends first.
  line(test, what) {
    return new Promise((resolve, reject) => {
      const waiter = (line) => {
        if (!test(line)) return;
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        resolve(line);
      };
      this.waiters.push(waiter);
      this.exited.then((status) => {
        reject(
          new Error(
            `${this.name} exited with status ${status} before ${what}; standard error:\n` +
              this.errors.join('\n'),
          ),
        );
      });
    });
  }

  // SIGTERM, then the exit status. A child still running 20 s later is killed and reported.
  async stop() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return this.exited;
    this.stopping = true;
    this.process.kill('SIGTERM');
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve('late'), 20_000);
    });
    const outcome = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (outcome !== 'late') return outcome;
    this.process.kill('SIGKILL');
    await this.exited;
    throw new Error(`${this.name} was still running 20 s after SIGTERM`);
  }
}

async function startFakeUpstream() {
  const fake = new Child('fake_upstream', fakeBinary, ['--mode', 'proxy', '--port', '0'], {
    env: { PATH: process.env.PATH ?? '/usr/bin:/bin', ...sanitizerOptions() },
  });
  const [, portLine] = await Promise.all([
    fake.spawned,
    fake.line(() => true, 'printing its port'),
  ]);
  const port = Number(portLine);
  assert.ok(Number.isInteger(port) && port > 0, 'fake_upstream printed no port');
  return { fake, port };
}

async function startGateway(port) {
  const home = path.join(sandbox, 'home');
  const work = path.join(sandbox, 'work');
  const sockets = path.join(sandbox, 'sockets');
  const models = path.join(sandbox, 'models.yml');
  fs.mkdirSync(home);
  fs.mkdirSync(work);
  // An empty .env in the working directory: no file above the sandbox is read.
  fs.writeFileSync(path.join(work, '.env'), '');
  fs.writeFileSync(models, modelsFile());
  const adminToken = 'admin-token-sdk-test';
  const server = new Child('gateway', serverBinary, [], {
    cwd: work,
    env: {
      HOME: home,
      NIMBRA_SOCKET_DIR: sockets,
      MODELS_CONFIG_PATH: models,
      OPENAI_API_KEY: 'sk-sdk-test-upstream',
      HTTPS_PROXY: `http://127.0.0.1:${port}`,
      ADMIN_TOKEN: adminToken,
      // The server's own lines include the socket lines awaited here.
      TREVALO_LOG: 'nimbra_trevalo_server=info,nimbra_trevalo_lib=info',
      NO_COLOR: '1',
      PATH: '/usr/bin:/bin',
      ...sanitizerOptions(),
    },
  });
  await Promise.all([
    server.spawned,
    server.line((line) => line.includes('REST socket: unix:'), 'serving'),
  ]);
  const socketDir = path.join(sockets, 'nimbra_trevalo');
  return {
    server,
    adminToken,
    restSocket: path.join(socketDir, 'rest.sock'),
    rpcSocket: path.join(socketDir, 'rpc.sock'),
  };
}

// One JSON-RPC call on the admin socket; its result, or an error naming the reply.
function rpc(socketPath, token, method, params) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method, params });
  return new Promise((resolve, reject) => {
    const request = http.request(
      {
        socketPath,
        path: '/rpc',
        method: 'POST',
        headers: {
          host: 'localhost',
          authorization: `Bearer ${token}`,
          'content-type': 'application/json',
          'content-length': Buffer.byteLength(body),
        },
      },
      (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (part) => (text += part));
        response.on('end', () => {
          try {
            const reply = JSON.parse(text);
            if (response.statusCode === 200 && reply.result) return resolve(reply.result);
          } catch {
            // Reported below with the reply as it came.
          }
          reject(new Error(`${method}: HTTP ${response.statusCode}: ${text}`));
        });
      },
    );
    request.on('error', reject);
    request.end(body);
  });
}

// ---------------------------------------------------------------------------------------------
// Checks

const results = [];
// The gateway once it runs: a failure after it has died says so.
let gatewayProcess;

async function check(name, body) {
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok   ${name}`);
  } catch (error) {
    results.push({ name, ok: false });
    const status = gatewayProcess?.status;
    const died = status === undefined ? '' : ` [the gateway exited with status ${status}]`;
    console.log(`FAIL ${name}: ${describe(error)}${died}`);
  }
}

function describe(error) {
  if (!(error instanceof Error)) return String(error);
  const text = `${error.constructor.name}: ${error.message.replace(/\s*\n\s*/g, ' ')}`;
  return error.cause ? `${text} (cause: ${describe(error.cause)})` : text;
}

// What `run` throws; fails when it throws nothing.
async function thrownBy(run, what) {
  try {
    await run();
  } catch (error) {
    return error;
  }
  assert.fail(`${what}: no error was raised`);
}

function assertErrorClass(error, Class, status) {
  assert.ok(
    error instanceof Class,
    `expected ${Class.name} (status ${status}), got ${describe(error)}` +
      (error?.status ? ` with status ${error.status}` : ''),
  );
  assert.equal(error.status, status);
}

// Node's fetch, recording the JSON bodies the SDK sends so that a check can read them.
const sentBodies = [];
function recordingFetch(url, init) {
  if (typeof init?.body === 'string') sentBodies.push({ url: String(url), body: init.body });
  return globalThis.fetch(url, init);
}

function sdkClient(apiKey, socketPath, dispatchers) {
  const dispatcher = new undici.Agent({ connect: { socketPath } });
  dispatchers.push(dispatcher);
  return new OpenAI({
    apiKey,
    baseURL: 'http://localhost/v1',
    fetch: recordingFetch,
    // Request options for fetch; `dispatcher` is undici's, reaching the gateway's Unix socket.
    fetchOptions: { dispatcher },
    // Each refusal is seen once, at once; no retry waits.
    maxRetries: 0,
    // A bound on a stuck request, so that a hang fails its check instead of the whole run.
    timeout: 10_000,
  });
}

const USER = [{ role: 'user', content: 'What is the weather in Paris?' }];
const WEATHER_TOOL = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'The current weather in a city',
    parameters: {
      type: 'object',
      properties: { city: { type: 'string' } },
      required: ['city'],
    },
  },
};

async function runChecks(client, badClient) {
  await check('models list', async () => {
    const ids = [];
    for await (const model of client.models.list()) {
      assert.equal(model.object, 'model');
      ids.push(model.id);
    }
    assert.deepEqual(ids.sort(), Object.keys(MODELS).sort());
  });

  await check('chat', async () => {
    const completion = await client.chat.completions.create({ model: 'chat-m', messages: USER });
    assert.equal(completion.object, 'chat.completion');
    assert.equal(completion.model, 'chat-m');
    assert.equal(completion.choices.length, 1);
    assert.equal(completion.choices[0].message.role, 'assistant');
    assert.equal(completion.choices[0].message.content, chunkWords(3));
    assert.equal(completion.choices[0].finish_reason, 'stop');
    assert.deepEqual(
      {
        prompt: completion.usage.prompt_tokens,
        completion: completion.usage.completion_tokens,
        total: completion.usage.total_tokens,
      },
      { prompt: 10, completion: 3, total: 13 },
    );
  });

  await check('chat stream (async iteration)', async () => {
    const stream = await client.chat.completions.create({
      model: 'chat-m',
      messages: USER,
      stream: true,
    });
    let content = '';
    const finishReasons = [];
    for await (const chunk of stream) {
      assert.equal(chunk.object, 'chat.completion.chunk');
      assert.equal(chunk.model, 'chat-m');
      for (const choice of chunk.choices) {
        content += choice.delta?.content ?? '';
        if (choice.finish_reason) finishReasons.push(choice.finish_reason);
      }
    }
    assert.equal(content, chunkWords(3));
    assert.deepEqual(finishReasons, ['stop']);
  });

  await check('chat stream helper', async () => {
    const stream = client.chat.completions.stream({ model: 'chat-m', messages: USER });
    let deltas = '';
    stream.on('content', (delta) => {
      deltas += delta;
    });
    const completion = await stream.finalChatCompletion();
    assert.equal(deltas, chunkWords(3));
    assert.equal(completion.model, 'chat-m');
    assert.equal(completion.choices[0].message.content, chunkWords(3));
    assert.equal(completion.choices[0].finish_reason, 'stop');
  });

  await check('chat with a tool call', async () => {
    const completion = await client.chat.completions.create({
      model: 'chat-tools',
      messages: USER,
      tools: [WEATHER_TOOL],
    });
    const choice = completion.choices[0];
    assert.equal(choice.finish_reason, 'tool_calls');
    assert.equal(choice.message.tool_calls?.length, 1, 'one tool call');
    const call = choice.message.tool_calls[0];
    assert.equal(call.type, 'function');
    assert.equal(call.function.name, 'get_weather');
    assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Paris' });
  });

  await check('chat stream helper with a tool call', async () => {
    const stream = client.chat.completions.stream({
      model: 'chat-tools',
      messages: USER,
      tools: [WEATHER_TOOL],
    });
    const doneCalls = [];
    stream.on('tool_calls.function.arguments.done', (event) => doneCalls.push(event));
    const completion = await stream.finalChatCompletion();
    const choice = completion.choices[0];
    assert.equal(choice.finish_reason, 'tool_calls');
    assert.equal(choice.message.tool_calls?.length, 1, 'one tool call');
    const call = choice.message.tool_calls[0];
    assert.equal(call.type, 'function');
    assert.match(call.id, /\S/);
    assert.equal(call.function.name, 'get_weather');
    assert.equal(call.function.arguments, '{"city":"Paris"}');
    assert.deepEqual(
      doneCalls.map(({ name, arguments: args }) => ({ name, args })),
      [{ name: 'get_weather', args: '{"city":"Paris"}' }],
    );
  });

  // The fake's vector for input i of byte length n: [i, n, 0.5, 0.25].
  const inputs = ['abc', 'hello'];
  const vectors = [
    [0, 3, 0.5, 0.25],
    [1, 5, 0.5, 0.25],
  ];

  await check('embeddings (SDK default encoding)', async () => {
    const result = await client.embeddings.create({ model: 'embed', input: inputs });
    const sent = JSON.parse(sentBodies.at(-1).body);
    assert.equal(sent.encoding_format, 'base64', 'the SDK asks for Base64 by default');
    assert.equal(result.model, 'embed');
    assert.deepEqual(
      result.data.map((item) => ({ index: item.index, embedding: Array.from(item.embedding) })),
      vectors.map((embedding, index) => ({ index, embedding })),
    );
  });

  await check('embeddings answered in Base64 when asked', async () => {
    const response = await client.embeddings.create({ model: 'embed', input: inputs }).asResponse();
    assert.equal(response.status, 200);
    const body = await response.json();
    assert.equal(body.data.length, inputs.length);
    body.data.forEach((item, index) => {
      assert.equal(typeof item.embedding, 'string', `embedding ${index} is Base64 text`);
      const bytes = Buffer.from(item.embedding, 'base64');
      assert.equal(bytes.length, 4 * vectors[index].length, `embedding ${index}: float32 bytes`);
      const floats = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
      assert.deepEqual(Array.from(floats), vectors[index]);
    });
  });

  await check('embeddings as floats when asked', async () => {
    const result = await client.embeddings.create({
      model: 'embed',
      input: inputs,
      encoding_format: 'float',
    });
    assert.deepEqual(
      result.data.map((item) => item.embedding),
      vectors,
    );
  });

  await check('speech', async () => {
    const response = await client.audio.speech.create({
      model: 'speech',
      voice: 'alloy',
      input: 'Hello there',
    });
    assert.equal(response.headers.get('content-type'), 'audio/mpeg');
    const audio = Buffer.from(await response.arrayBuffer());
    // Four chunks of 1024 bytes; byte k is k % 251.
    assert.equal(audio.length, 4 * 1024);
    const wrong = audio.findIndex((byte, k) => byte !== k % 251);
    assert.equal(wrong, -1, `audio byte ${wrong} differs`);
  });

  await check('transcription upload', async () => {
    const clip = Buffer.alloc(40_000, 7);
    const transcription = await client.audio.transcriptions.create({
      model: 'whisper-1',
      file: await OpenAI.toFile(clip, 'clip.mp3', { type: 'audio/mpeg' }),
    });
    assert.equal(transcription.text, 'transcribed 40000 bytes of clip.mp3 with whisper-up');
  });

  await check('401: unknown client key raises AuthenticationError', async () => {
    const error = await thrownBy(() => badClient.models.list(), 'models.list with a bad key');
    assertErrorClass(error, OpenAI.AuthenticationError, 401);
    assert.match(error.message, /Invalid API key/);
  });

  await check('404: route the gateway lacks raises NotFoundError', async () => {
    const error = await thrownBy(() => client.models.retrieve('chat-m'), 'models.retrieve');
    assertErrorClass(error, OpenAI.NotFoundError, 404);
  });

  // An unknown model is a failed chat for the gateway (500), not a missing resource.
  await check('unknown model raises InternalServerError', async () => {
    const error = await thrownBy(
      () => client.chat.completions.create({ model: 'no-such-model', messages: USER }),
      'chat with an unknown model',
    );
    assertErrorClass(error, OpenAI.InternalServerError, 500);
    assert.match(error.message, /Model 'no-such-model' is not configured/);
  });

  await check('422: body of the wrong shape raises UnprocessableEntityError', async () => {
    const error = await thrownBy(
      () => client.chat.completions.create({ model: 'chat-m', messages: 'hello' }),
      'chat with a string for messages',
    );
    assertErrorClass(error, OpenAI.UnprocessableEntityError, 422);
    assert.match(error.message, /messages/);
  });

  await check('500: upstream failure raises InternalServerError', async () => {
    const error = await thrownBy(
      () => client.chat.completions.create({ model: 'chat-503', messages: USER }),
      'chat against an upstream answering 503',
    );
    assertErrorClass(error, OpenAI.InternalServerError, 500);
    assert.equal(error.type, 'server_error');
    assert.match(error.message, /HTTP 503/);
  });

  await check('streamed chat refused upstream raises InternalServerError', async () => {
    let chunks = 0;
    const error = await thrownBy(async () => {
      const stream = await client.chat.completions.create({
        model: 'chat-503',
        messages: USER,
        stream: true,
      });
      for await (const _ of stream) ++chunks;
    }, 'streamed chat against an upstream answering 503');
    assertErrorClass(error, OpenAI.InternalServerError, 500);
    assert.equal(error.type, 'server_error');
    assert.equal(chunks, 0);
  });

  await check('stream cut upstream raises APIError after its events', async () => {
    let content = '';
    const error = await thrownBy(async () => {
      const stream = await client.chat.completions.create({
        model: 'chat-cut',
        messages: USER,
        stream: true,
      });
      for await (const chunk of stream) content += chunk.choices[0]?.delta?.content ?? '';
    }, 'streamed chat cut off upstream after two events');
    assert.ok(error instanceof OpenAI.APIError, `expected APIError, got ${describe(error)}`);
    assert.equal(error.type, 'server_error');
    assert.match(error.message, /\S/);
    assert.equal(content, chunkWords(2));
  });
}

// ---------------------------------------------------------------------------------------------

async function main() {
  console.log(`sdk test: node ${process.version}, openai ${sdkVersion}, undici ${undiciVersion}`);
  const { fake, port } = await startFakeUpstream();
  let gateway;
  const dispatchers = [];
  try {
    gateway = await startGateway(port);
    gatewayProcess = gateway.server;
    const { key } = await rpc(gateway.rpcSocket, gateway.adminToken, 'apikeys.create', {
      name: 'sdk test',
    });
    assert.match(key, /^sk-/, 'apikeys.create gave a key');
    const client = sdkClient(key, gateway.restSocket, dispatchers);
    const badClient = sdkClient('sk-not-issued-by-this-gateway', gateway.restSocket, dispatchers);
    await runChecks(client, badClient);
  } finally {
    await Promise.all(dispatchers.map((dispatcher) => dispatcher.destroy()));
    if (gateway) {
      gatewayProcess = undefined;
      await check('gateway exits 0 on SIGTERM and removes its sockets', async () => {
        assert.equal(await gateway.server.stop(), 0);
        assert.equal(fs.existsSync(gateway.restSocket), false, 'rest.sock removed');
        assert.equal(fs.existsSync(gateway.rpcSocket), false, 'rpc.sock removed');
      });
    }
    await fake.stop();
  }
  if (results.some((result) => !result.ok) && gateway) {
    console.log('--- gateway log');
    for (const line of gateway.server.lines) console.log(line);
    for (const line of gateway.server.errors) console.log(line);
  }
}

// A run that hangs past this fails as a whole (the children stopped, the sandbox removed) before
// CTest's own time limit would kill it and leave them behind. A whole run takes seconds.
setTimeout(() => {
  console.log('FAIL run: still running after 90 s');
  process.exit(1);
}, 90_000).unref();

let crashed = false;
try {
  await main();
} catch (error) {
  crashed = true;
  console.log(`FAIL setup: ${describe(error)}`);
}
const failed = results.filter((result) => !result.ok);
const failures = failed.length + (crashed ? 1 : 0);
console.log(`${results.length - failed.length} passed, ${failures} failed`);
if (failed.length) console.log(`failed: ${failed.map((result) => result.name).join('; ')}`);
process.exitCode = failures ? 1 : 0;
