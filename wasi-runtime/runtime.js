// Browser host for WebAssembly programs built for WASI preview 1 (wasm32-wasip1).
//
// Loaded by index.html as a module script. On the page it starts itself again as a module
// worker, which fetches the program and the files listed in files.json, runs the program's
// _start there, and sends its standard output and standard error to the page as they are
// written; the page shows them and, at the end, the exit status.
//
// What the program gets:
// - arguments: the program's file name, then every ?arg=... of the page address, then the
//   args of globalThis.wendrelWasi (set by an environment script);
// - environment: every ?env=NAME=value of the page address and the env object of
//   globalThis.wendrelWasi;
// - a read-only file system of the files in files.json, fetched from the server, preopened
//   as "." (the current directory); standard input is empty;
// - clocks (realtime, monotonic, process and thread CPU time), random bytes, sleeping
//   through poll_oneoff, and proc_exit. Other calls answer ENOSYS.
//
// The page is served with cross-origin isolation, so the worker can sleep with Atomics.wait
// and performance.now() is precise.

const ERRNO = {
    SUCCESS: 0, ACCES: 2, BADF: 8, EXIST: 20, FAULT: 21, INVAL: 28, IO: 29, ISDIR: 31, NOENT: 44, NOSYS: 52,
    NOTDIR: 54, NOTEMPTY: 55, ROFS: 69, SPIPE: 70, NOTCAPABLE: 76,
};
const FILETYPE = { CHARACTER_DEVICE: 2, DIRECTORY: 3, REGULAR_FILE: 4 };
const OFLAGS = { CREAT: 1, DIRECTORY: 2, EXCL: 4, TRUNC: 8 };
const RIGHT_FD_WRITE = 1n << 6n;
const ALL_RIGHTS = 0x1fffffffn;
const CLOCK = { REALTIME: 0, MONOTONIC: 1, PROCESS_CPUTIME: 2, THREAD_CPUTIME: 3 };

class ProcessExit extends Error {
    constructor(code) {
        super(`exit ${code}`);
        this.code = code;
    }
}

// ---- The read-only file system -----------------------------------------------------

function makeDirectory() {
    return { kind: 'dir', entries: new Map() };
}

// Builds the tree of the listed files; names are relative paths with forward slashes.
function buildTree(files) {
    const root = makeDirectory();
    for (const [name, data] of files) {
        const parts = name.split('/').filter((part) => part !== '' && part !== '.');
        let dir = root;
        for (const part of parts.slice(0, -1)) {
            let next = dir.entries.get(part);
            if (!next) {
                next = makeDirectory();
                dir.entries.set(part, next);
            }
            if (next.kind !== 'dir') break;
            dir = next;
        }
        if (parts.length > 0) dir.entries.set(parts[parts.length - 1], { kind: 'file', data });
    }
    return root;
}

// Resolves path below a directory; ".." never leaves the preopened root.
function resolve(root, start, path) {
    const stack = [start];
    const parts = path.split('/');
    if (path.startsWith('/')) return { errno: ERRNO.NOTCAPABLE };
    for (const part of parts) {
        if (part === '' || part === '.') continue;
        const here = stack[stack.length - 1];
        if (here.kind !== 'dir') return { errno: ERRNO.NOTDIR };
        if (part === '..') {
            if (stack.length === 1) return { errno: ERRNO.NOTCAPABLE };
            stack.pop();
            continue;
        }
        const next = here.entries.get(part);
        if (!next) return { errno: ERRNO.NOENT };
        stack.push(next);
    }
    return { node: stack[stack.length - 1] };
}

// ---- WASI preview 1 --------------------------------------------------------------------

function encodeStrings(list) {
    const encoder = new TextEncoder();
    return list.map((text) => {
        const bytes = encoder.encode(text);
        const withNul = new Uint8Array(bytes.length + 1);
        withNul.set(bytes);
        return withNul;
    });
}

function createWasi({ args, env, files, write }) {
    let memory = null;
    const view = () => new DataView(memory.buffer);
    const bytes = () => new Uint8Array(memory.buffer);
    const argBytes = encodeStrings(args);
    const envBytes = encodeStrings(Object.entries(env).map(([key, value]) => `${key}=${value}`));
    const root = buildTree(files);
    const started = performance.now();
    const sleeper = typeof SharedArrayBuffer !== 'undefined' ? new Int32Array(new SharedArrayBuffer(4)) : null;

    // Open descriptors: 0-2 are the standard streams, 3 the preopened current directory.
    const fds = new Map([
        [0, { kind: 'stdin' }],
        [1, { kind: 'out', stream: 1 }],
        [2, { kind: 'out', stream: 2 }],
        [3, { kind: 'open', node: root, position: 0, preopen: '.' }],
    ]);
    let nextFd = 4;

    const readString = (pointer, length) => new TextDecoder().decode(bytes().subarray(pointer, pointer + length));
    const putStrings = (list, pointers, buffer) => {
        const dv = view();
        let at = buffer;
        list.forEach((item, index) => {
            dv.setUint32(pointers + index * 4, at, true);
            bytes().set(item, at);
            at += item.length;
        });
        return ERRNO.SUCCESS;
    };
    const sizes = (list, countPointer, sizePointer) => {
        view().setUint32(countPointer, list.length, true);
        view().setUint32(sizePointer, list.reduce((sum, item) => sum + item.length, 0), true);
        return ERRNO.SUCCESS;
    };
    const iovecs = (pointer, count) => {
        const dv = view();
        const list = [];
        for (let i = 0; i < count; ++i)
            list.push([dv.getUint32(pointer + i * 8, true), dv.getUint32(pointer + i * 8 + 4, true)]);
        return list;
    };
    const nowNs = (id) => {
        if (id === CLOCK.REALTIME) return BigInt(Math.round((performance.timeOrigin + performance.now()) * 1e6));
        if (id === CLOCK.MONOTONIC) return BigInt(Math.round(performance.now() * 1e6));
        if (id === CLOCK.PROCESS_CPUTIME || id === CLOCK.THREAD_CPUTIME)
            return BigInt(Math.round((performance.now() - started) * 1e6));
        return null;
    };
    const sleepNs = (ns) => {
        const ms = Number(ns) / 1e6;
        if (ms <= 0) return;
        if (sleeper) Atomics.wait(sleeper, 0, 0, ms);
        else for (const end = performance.now() + ms; performance.now() < end;);
    };
    const fileStat = (pointer, node, filetype) => {
        const dv = view();
        for (let i = 0; i < 64; i += 8) dv.setBigUint64(pointer + i, 0n, true);
        dv.setUint8(pointer + 16, filetype ?? (node.kind === 'dir' ? FILETYPE.DIRECTORY : FILETYPE.REGULAR_FILE));
        dv.setBigUint64(pointer + 24, 1n, true);
        dv.setBigUint64(pointer + 32, BigInt(node && node.kind === 'file' ? node.data.length : 0), true);
        return ERRNO.SUCCESS;
    };

    const calls = {
        args_sizes_get: (count, size) => sizes(argBytes, count, size),
        args_get: (pointers, buffer) => putStrings(argBytes, pointers, buffer),
        environ_sizes_get: (count, size) => sizes(envBytes, count, size),
        environ_get: (pointers, buffer) => putStrings(envBytes, pointers, buffer),
        clock_res_get: (id, pointer) => {
            if (nowNs(id) === null) return ERRNO.INVAL;
            view().setBigUint64(pointer, 1000n, true);
            return ERRNO.SUCCESS;
        },
        clock_time_get: (id, _precision, pointer) => {
            const ns = nowNs(id);
            if (ns === null) return ERRNO.INVAL;
            view().setBigUint64(pointer, ns, true);
            return ERRNO.SUCCESS;
        },
        random_get: (pointer, length) => {
            for (let at = 0; at < length; at += 65536)
                crypto.getRandomValues(bytes().subarray(pointer + at, pointer + Math.min(length, at + 65536)));
            return ERRNO.SUCCESS;
        },
        proc_exit: (code) => {
            throw new ProcessExit(code);
        },
        sched_yield: () => ERRNO.SUCCESS,
        poll_oneoff: (input, output, count, eventsPointer) => {
            const dv = view();
            let events = 0;
            let wait = null;
            for (let i = 0; i < count; ++i) {
                const at = input + i * 48;
                const userdata = dv.getBigUint64(at, true);
                const tag = dv.getUint8(at + 8);
                let error = ERRNO.SUCCESS;
                if (tag === 0) {
                    const id = dv.getUint32(at + 16, true);
                    const timeout = dv.getBigUint64(at + 24, true);
                    const absolute = (dv.getUint16(at + 40, true) & 1) !== 0;
                    const now = nowNs(id);
                    if (now === null) error = ERRNO.INVAL;
                    else {
                        const ns = absolute ? timeout - now : timeout;
                        wait = wait === null || ns < wait ? ns : wait;
                    }
                }
                const out = output + events * 32;
                dv.setBigUint64(out, userdata, true);
                dv.setUint16(out + 8, error, true);
                dv.setUint8(out + 10, tag);
                dv.setBigUint64(out + 16, 0n, true);
                dv.setUint16(out + 24, 0, true);
                ++events;
            }
            if (wait !== null) sleepNs(wait);
            dv.setUint32(eventsPointer, events, true);
            return ERRNO.SUCCESS;
        },
        fd_write: (fd, iovs, count, writtenPointer) => {
            const entry = fds.get(fd);
            if (!entry) return ERRNO.BADF;
            if (entry.kind !== 'out') return entry.kind === 'open' ? ERRNO.ROFS : ERRNO.BADF;
            let written = 0;
            for (const [pointer, length] of iovecs(iovs, count)) {
                write(entry.stream, bytes().slice(pointer, pointer + length));
                written += length;
            }
            view().setUint32(writtenPointer, written, true);
            return ERRNO.SUCCESS;
        },
        fd_read: (fd, iovs, count, readPointer) => {
            const entry = fds.get(fd);
            if (!entry) return ERRNO.BADF;
            if (entry.kind === 'stdin') {
                view().setUint32(readPointer, 0, true);
                return ERRNO.SUCCESS;
            }
            if (entry.kind !== 'open') return ERRNO.BADF;
            if (entry.node.kind === 'dir') return ERRNO.ISDIR;
            let read = 0;
            for (const [pointer, length] of iovecs(iovs, count)) {
                const chunk = entry.node.data.subarray(entry.position, entry.position + length);
                bytes().set(chunk, pointer);
                entry.position += chunk.length;
                read += chunk.length;
                if (chunk.length < length) break;
            }
            view().setUint32(readPointer, read, true);
            return ERRNO.SUCCESS;
        },
        fd_pread: (fd, iovs, count, offset, readPointer) => {
            const entry = fds.get(fd);
            if (!entry || entry.kind !== 'open') return ERRNO.BADF;
            if (entry.node.kind === 'dir') return ERRNO.ISDIR;
            let position = Number(offset);
            let read = 0;
            for (const [pointer, length] of iovecs(iovs, count)) {
                const chunk = entry.node.data.subarray(position, position + length);
                bytes().set(chunk, pointer);
                position += chunk.length;
                read += chunk.length;
            }
            view().setUint32(readPointer, read, true);
            return ERRNO.SUCCESS;
        },
        fd_seek: (fd, offset, whence, resultPointer) => {
            const entry = fds.get(fd);
            if (!entry) return ERRNO.BADF;
            if (entry.kind !== 'open') return ERRNO.SPIPE;
            if (entry.node.kind === 'dir') return ERRNO.ISDIR;
            const base = whence === 0 ? 0 : whence === 1 ? entry.position : whence === 2 ? entry.node.data.length : NaN;
            const position = base + Number(offset);
            if (Number.isNaN(position) || position < 0) return ERRNO.INVAL;
            entry.position = position;
            view().setBigUint64(resultPointer, BigInt(position), true);
            return ERRNO.SUCCESS;
        },
        fd_tell: (fd, resultPointer) => {
            const entry = fds.get(fd);
            if (!entry) return ERRNO.BADF;
            if (entry.kind !== 'open') return ERRNO.SPIPE;
            view().setBigUint64(resultPointer, BigInt(entry.position), true);
            return ERRNO.SUCCESS;
        },
        fd_close: (fd) => {
            if (!fds.has(fd)) return ERRNO.BADF;
            fds.delete(fd);
            return ERRNO.SUCCESS;
        },
        fd_sync: (fd) => (fds.has(fd) ? ERRNO.SUCCESS : ERRNO.BADF),
        fd_datasync: (fd) => (fds.has(fd) ? ERRNO.SUCCESS : ERRNO.BADF),
        fd_fdstat_get: (fd, pointer) => {
            const entry = fds.get(fd);
            if (!entry) return ERRNO.BADF;
            const dv = view();
            const type = entry.kind === 'open'
                ? (entry.node.kind === 'dir' ? FILETYPE.DIRECTORY : FILETYPE.REGULAR_FILE)
                : FILETYPE.CHARACTER_DEVICE;
            dv.setUint8(pointer, type);
            dv.setUint16(pointer + 2, entry.kind === 'out' ? 1 : 0, true);
            dv.setBigUint64(pointer + 8, entry.kind === 'open' ? ALL_RIGHTS & ~RIGHT_FD_WRITE : ALL_RIGHTS, true);
            dv.setBigUint64(pointer + 16, ALL_RIGHTS, true);
            return ERRNO.SUCCESS;
        },
        fd_fdstat_set_flags: (fd) => (fds.has(fd) ? ERRNO.SUCCESS : ERRNO.BADF),
        fd_filestat_get: (fd, pointer) => {
            const entry = fds.get(fd);
            if (!entry) return ERRNO.BADF;
            if (entry.kind !== 'open') return fileStat(pointer, null, FILETYPE.CHARACTER_DEVICE);
            return fileStat(pointer, entry.node);
        },
        fd_prestat_get: (fd, pointer) => {
            const entry = fds.get(fd);
            if (!entry || !entry.preopen) return ERRNO.BADF;
            view().setUint8(pointer, 0);
            view().setUint32(pointer + 4, new TextEncoder().encode(entry.preopen).length, true);
            return ERRNO.SUCCESS;
        },
        fd_prestat_dir_name: (fd, pointer, length) => {
            const entry = fds.get(fd);
            if (!entry || !entry.preopen) return ERRNO.BADF;
            bytes().set(new TextEncoder().encode(entry.preopen).subarray(0, length), pointer);
            return ERRNO.SUCCESS;
        },
        fd_readdir: (fd, buffer, length, cookie, usedPointer) => {
            const entry = fds.get(fd);
            if (!entry || entry.kind !== 'open') return ERRNO.BADF;
            if (entry.node.kind !== 'dir') return ERRNO.NOTDIR;
            const names = [['.', entry.node], ['..', entry.node], ...entry.node.entries];
            const dv = view();
            let used = 0;
            for (let index = Number(cookie); index < names.length && used < length; ++index) {
                const [name, node] = names[index];
                const encoded = new TextEncoder().encode(name);
                const record = new Uint8Array(24 + encoded.length);
                const rv = new DataView(record.buffer);
                rv.setBigUint64(0, BigInt(index + 1), true);
                rv.setBigUint64(8, BigInt(index + 1), true);
                rv.setUint32(16, encoded.length, true);
                rv.setUint8(20, node.kind === 'dir' ? FILETYPE.DIRECTORY : FILETYPE.REGULAR_FILE);
                record.set(encoded, 24);
                const room = Math.min(record.length, length - used);
                bytes().set(record.subarray(0, room), buffer + used);
                used += room;
            }
            dv.setUint32(usedPointer, used, true);
            return ERRNO.SUCCESS;
        },
        path_open: (fd, _dirflags, pathPointer, pathLength, oflags, rightsBase, _inheriting, _fdflags, resultPointer) => {
            const dir = fds.get(fd);
            if (!dir || dir.kind !== 'open') return ERRNO.BADF;
            if (dir.node.kind !== 'dir') return ERRNO.NOTDIR;
            const found = resolve(root, dir.node, readString(pathPointer, pathLength));
            if (found.errno === ERRNO.NOENT && (oflags & OFLAGS.CREAT)) return ERRNO.ROFS;
            if (found.errno) return found.errno;
            if ((oflags & OFLAGS.CREAT) && (oflags & OFLAGS.EXCL)) return ERRNO.EXIST;
            if (oflags & OFLAGS.TRUNC) return ERRNO.ROFS;
            if ((oflags & OFLAGS.DIRECTORY) && found.node.kind !== 'dir') return ERRNO.NOTDIR;
            if (found.node.kind === 'file' && (BigInt(rightsBase) & RIGHT_FD_WRITE)) return ERRNO.ROFS;
            const opened = nextFd++;
            fds.set(opened, { kind: 'open', node: found.node, position: 0 });
            view().setUint32(resultPointer, opened, true);
            return ERRNO.SUCCESS;
        },
        path_filestat_get: (fd, _flags, pathPointer, pathLength, pointer) => {
            const dir = fds.get(fd);
            if (!dir || dir.kind !== 'open') return ERRNO.BADF;
            const found = resolve(root, dir.node, readString(pathPointer, pathLength));
            if (found.errno) return found.errno;
            return fileStat(pointer, found.node);
        },
        path_create_directory: () => ERRNO.ROFS,
        path_remove_directory: () => ERRNO.ROFS,
        path_unlink_file: () => ERRNO.ROFS,
        path_rename: () => ERRNO.ROFS,
        path_symlink: () => ERRNO.ROFS,
        path_link: () => ERRNO.ROFS,
        path_filestat_set_times: () => ERRNO.ROFS,
        fd_filestat_set_size: () => ERRNO.ROFS,
        fd_filestat_set_times: () => ERRNO.ROFS,
        fd_allocate: () => ERRNO.ROFS,
        fd_pwrite: () => ERRNO.ROFS,
    };

    // Calls the runtime does not offer answer ENOSYS instead of failing the instantiation.
    const imports = new Proxy(calls, {
        get: (target, name) => (name in target ? target[name] : () => ERRNO.NOSYS),
    });
    return {
        imports: { wasi_snapshot_preview1: imports, wasi_unstable: imports },
        setMemory: (value) => {
            memory = value;
        },
    };
}

// ---- The worker: runs the program ---------------------------------------------------

async function fetchBytes(url) {
    const response = await fetch(url, { cache: 'no-store' });
    if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
    return new Uint8Array(await response.arrayBuffer());
}

// A listed file that the server does not have, or that is a folder (the server redirects to
// its listing), is left out of the file system; the program then finds it missing.
async function fetchDataFile(name, base) {
    const url = new URL(name.split('/').map(encodeURIComponent).join('/'), base);
    try {
        const response = await fetch(url, { cache: 'no-store' });
        if (!response.ok || (response.redirected && response.url.endsWith('/'))) return null;
        return [name, new Uint8Array(await response.arrayBuffer())];
    } catch {
        return null;
    }
}

async function runInWorker({ wasm, base, args, env }) {
    const post = (message) => self.postMessage(message);
    const names = JSON.parse(new TextDecoder().decode(await fetchBytes(new URL('files.json', base))));
    const files = (await Promise.all(names.map((name) => fetchDataFile(name, base)))).filter((file) => file !== null);
    const module = await WebAssembly.compile(await fetchBytes(new URL(wasm, base)));
    const program = decodeURIComponent(new URL(wasm, base).pathname.split('/').pop());
    const wasi = createWasi({
        args: [program, ...args],
        env,
        files,
        write: (stream, data) => post({ type: 'write', stream, data }),
    });
    const instance = await WebAssembly.instantiate(module, wasi.imports);
    wasi.setMemory(instance.exports.memory);
    let code = 0;
    try {
        instance.exports._start();
    } catch (error) {
        if (!(error instanceof ProcessExit)) throw error;
        code = error.code;
    }
    post({ type: 'exit', code });
}

if (typeof document === 'undefined') {
    self.onmessage = (event) => {
        runInWorker(event.data).catch((error) => self.postMessage({ type: 'error', message: String(error) }));
    };
} else {
    // ---- The page: shows what the program writes, then its exit status ----
    const script = document.querySelector('script[data-wasm]');
    const output = document.getElementById('output');
    const status = document.getElementById('status');
    const query = new URLSearchParams(location.search);
    const settings = globalThis.wendrelWasi ?? {};
    const env = { ...(settings.env ?? {}) };
    for (const pair of query.getAll('env')) {
        const at = pair.indexOf('=');
        if (at > 0) env[pair.slice(0, at)] = pair.slice(at + 1);
    }
    const args = [...query.getAll('arg'), ...(settings.args ?? [])];
    const decoders = { 1: new TextDecoder(), 2: new TextDecoder() };
    const show = (stream, text) => {
        if (text === '') return;
        const span = document.createElement('span');
        span.className = stream === 2 ? 'stderr' : 'stdout';
        span.textContent = text;
        output.append(span);
    };
    const finish = (text, code) => {
        for (const stream of [1, 2]) show(stream, decoders[stream].decode());
        status.textContent = text;
        if (code !== undefined) status.dataset.exitCode = String(code);
        status.dataset.done = 'true';
    };
    status.textContent = 'running…';
    const worker = new Worker(import.meta.url, { type: 'module' });
    worker.onmessage = ({ data }) => {
        if (data.type === 'write') show(data.stream, decoders[data.stream].decode(data.data, { stream: true }));
        else if (data.type === 'exit') finish(`exit status ${data.code}`, data.code);
        else if (data.type === 'error') finish(`failed: ${data.message}`);
    };
    worker.onerror = (event) => finish(`failed: ${event.message}`);
    worker.postMessage({ wasm: script.dataset.wasm, base: location.href, args, env });
}
