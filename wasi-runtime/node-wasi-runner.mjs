#!/usr/bin/env node
// Runs a WASI preview 1 program under Node's built-in WASI, for tests on machines without
// wasmtime: node-wasi-runner.mjs <program.wasm> [arguments...]. The program's folder is
// preopened as its current directory, it gets the environment, and its exit status is ours.
process.removeAllListeners('warning'); // Node calls its WASI experimental on every run
const { WASI } = await import('node:wasi');
const { readFile } = await import('node:fs/promises');
const path = await import('node:path');

const [program, ...args] = process.argv.slice(2);
if (!program) {
    console.error('usage: node-wasi-runner.mjs <program.wasm> [arguments...]');
    process.exit(2);
}
const wasi = new WASI({
    version: 'preview1',
    args: [path.basename(program), ...args],
    env: process.env,
    preopens: { '.': path.dirname(path.resolve(program)) },
    returnOnExit: true,
});
const module = await WebAssembly.compile(await readFile(program));
const instance = await WebAssembly.instantiate(module, wasi.getImportObject());
process.exitCode = wasi.start(instance);
