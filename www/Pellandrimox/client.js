// The browser client: a command session over the WebSocket of this server's port,
// driven as the command-line client drives it. No framework, no build step.
'use strict';

(function () {
    const $ = (id) => document.getElementById(id);

    // Texts of the page, translated by the server with the page itself.
    const texts = {};
    document.querySelectorAll('#texts [data-key]').forEach((e) => {
        texts[e.dataset.key] = e.textContent;
    });
    function t(key, values) {
        let text = texts[key] !== undefined ? texts[key] : key;
        for (const name in values || {})
            text = text.split('{' + name + '}').join(String(values[name]));
        return text;
    }

    const PROTOCOL = 5;
    const PIECE = 4 << 20;           // bytes read from a file and sent as one frame
    const HIGH_WATER = 64 << 20;     // bytes queued in the socket before sending waits
    const READ_AHEAD = 4;            // pieces being read at once
    const TRACK_PIECE = 1 << 30;     // what one putTrack or putFileContinue announces
    const INT_MAX = 2147483647;

    // Capacities in bytes, by medium, for the size shown against the disc.
    const CAPACITY = {
        '': 360000 * 2048, 'CD-R': 360000 * 2048, 'CD-RW': 360000 * 2048,
        'DVD-R': 2298496 * 2048, 'DVD+R': 2295104 * 2048,
        'DVD-RW': 2298496 * 2048, 'DVD+RW': 2295104 * 2048,
    };

    function formatBytes(n) {
        if (n < 1024) return n + ' B';
        const units = ['KB', 'MB', 'GB', 'TB'];
        let value = n / 1024, unit = 0;
        while (value >= 1024 && unit < units.length - 1) {
            value /= 1024;
            unit++;
        }
        return value.toFixed(value < 10 ? 1 : 0) + ' ' + units[unit];
    }

    function formatDuration(seconds) {
        if (!isFinite(seconds) || seconds < 0) return '–';
        seconds = Math.round(seconds);
        const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
        const two = (x) => (x < 10 ? '0' : '') + x;
        return (h > 0 ? h + ':' + two(m) : m) + ':' + two(s);
    }

    // An argument of protocol 5: printable ASCII as it is, everything else escaped.
    function arg(text) {
        if (text === '') return '%';
        let out = '';
        for (const ch of text) {
            const code = ch.codePointAt(0);
            if (code > 32 && code < 127 && ch !== '%') out += ch;
            else if (code <= 0xff) out += '%' + code.toString(16).toUpperCase().padStart(2, '0');
            else if (code <= 0xffff) out += '%u' + code.toString(16).toUpperCase().padStart(4, '0');
            else out += '_';
        }
        return out;
    }

    function decodeName(text) {
        return text.replace(/%u([0-9a-fA-F]{4})|%([0-9a-fA-F]{2})/g, (all, u, b) =>
            String.fromCharCode(parseInt(u || b, 16)));
    }

    // ---------------------------------------------------------------- the session

    class ServerLine {
        constructor(text) {
            this.raw = text;
            const blank = text.indexOf(' ');
            this.head = blank < 0 ? text : text.slice(0, blank);
            this.text = blank < 0 ? '' : text.slice(blank + 1);
            this.code = /^[0-9]+$/.test(this.head) ? parseInt(this.head, 10) : 0;
            this.tag = this.code ? '' : this.head;
            this.drive = -1;
            const w = this.code ? /^W([0-9]+) (.*)$/.exec(this.text) : null;
            if (w) {
                this.drive = parseInt(w[1], 10);
                this.text = w[2];
            }
        }
    }

    class Session {
        constructor() {
            this.socket = null;
            this.chunks = [];        // received bytes not yet taken
            this.rawWanted = 0;      // bytes of a 701 line still to come
            this.rawParts = [];
            this.waiting = [];       // commands sent, in order, not yet answered
            this.decoder = new TextDecoder('utf-8');
            this.closed = false;
            this.onClose = null;
            this.capabilities = new Set();
            this.banner = '';
        }

        open() {
            return new Promise((resolve, reject) => {
                const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
                const socket = new WebSocket(scheme + location.host + '/Pellandrimox/session');
                socket.binaryType = 'arraybuffer';
                this.socket = socket;
                let opened = false;
                // The greeting is the answer to the connection itself.
                this.waiting.push({
                    resolve: (reply) => {
                        for (const line of reply.lines) {
                            if (line.tag === 'HINT') this.capabilities.add(line.text);
                            else if (line.tag === 'INFO' && !this.banner) this.banner = line.text;
                        }
                        resolve(reply);
                    },
                    onLine: null,
                    lines: [],
                });
                socket.onopen = () => { opened = true; };
                socket.onmessage = (event) => this.received(new Uint8Array(event.data));
                socket.onerror = () => {};
                socket.onclose = () => {
                    this.closed = true;
                    const pending = this.waiting;
                    this.waiting = [];
                    for (const w of pending) w.resolve({ ok: false, text: '', lines: w.lines, gone: true });
                    if (!opened) reject(new Error('no connection'));
                    if (this.onClose) this.onClose();
                };
            });
        }

        capability(word) {
            for (const c of this.capabilities)
                if (c.length > word.length && c.startsWith(word) && (c[word.length] === ' ' || c[word.length] === '='))
                    return c.slice(word.length + 1);
            return '';
        }
        has(hint) { return this.capabilities.has(hint) || this.capability(hint) !== ''; }

        received(bytes) {
            this.chunks.push(bytes);
            for (;;) {
                if (this.rawWanted > 0) {
                    const piece = this.take(this.rawWanted);
                    if (!piece) return;
                    this.rawWanted = 0;
                    this.deliverData(piece);
                    continue;
                }
                const line = this.takeLine();
                if (line === null) return;
                this.deliverLine(new ServerLine(line));
            }
        }

        buffered() { return this.chunks.reduce((n, c) => n + c.length, 0); }

        // Exactly n bytes from the received ones, or null when fewer are there.
        take(n) {
            if (this.buffered() < n) return null;
            const out = new Uint8Array(n);
            let at = 0;
            while (at < n) {
                const c = this.chunks[0];
                const k = Math.min(c.length, n - at);
                out.set(c.subarray(0, k), at);
                at += k;
                if (k === c.length) this.chunks.shift();
                else this.chunks[0] = c.subarray(k);
            }
            return out;
        }

        takeLine() {
            let length = 0;
            for (const c of this.chunks) {
                const nl = c.indexOf(10);
                if (nl >= 0) {
                    const bytes = this.take(length + nl + 1);
                    return this.decoder.decode(bytes.subarray(0, bytes.length - 1)).replace(/\r$/, '');
                }
                length += c.length;
            }
            return null;
        }

        deliverLine(line) {
            const current = this.waiting[0];
            if (line.tag === 'OK' || line.tag === 'ERR') {
                if (!current) return;
                this.waiting.shift();
                current.resolve({ ok: line.tag === 'OK', text: line.text, lines: current.lines });
                return;
            }
            if (line.code === 701) this.rawWanted = 2048;
            if (!current) return;
            if (line.code !== 701) current.lines.push(line);
            if (current.onLine) current.onLine(line);
        }

        deliverData(bytes) {
            const current = this.waiting[0];
            if (current && current.onData) current.onData(bytes);
        }

        // Sends a line; the promise gives its final reply.
        command(line, onLine, onData) {
            return new Promise((resolve) => {
                if (this.closed) {
                    resolve({ ok: false, text: '', lines: [], gone: true });
                    return;
                }
                this.waiting.push({ resolve, onLine, onData, lines: [] });
                this.socket.send(line + '\n');
            });
        }

        // A line that gets no reply of its own (answers and cancel during a job).
        send(line) {
            if (!this.closed) this.socket.send(line + '\n');
        }

        async must(line) {
            const reply = await this.command(line);
            if (!reply.ok) throw new JobError(reply.gone ? t('lost') : line.split(' ')[0] + ': ' + reply.text);
            return reply;
        }

        // Sends bytes, waiting while much is still queued, so that neither the page
        // nor the browser holds more than a few pieces of a file.
        async sendBytes(bytes, progress) {
            if (this.closed) throw new JobError(t('lost'));
            this.socket.send(bytes);
            while (this.socket.bufferedAmount > HIGH_WATER && !this.closed)
                await new Promise((r) => setTimeout(r, 0));
            if (progress) progress();
        }

        queued() { return this.socket ? this.socket.bufferedAmount : 0; }

        close() {
            if (this.socket && !this.closed) this.socket.close();
        }
    }

    class JobError extends Error {}
    class Cancelled extends Error {}

    // ---------------------------------------------------------------- the page's state

    const state = {
        session: null,
        user: '',
        entries: new Map(),  // path -> {file, size} for files, {dir: true} for folders
        tracks: [],          // {file, type, title, performer}
        kind: 'data',
        running: false,
        anonymous: false,
        cancel: 0,           // 1: cancel sent (or upload stopped), 2: closed
        inJob: false,        // the long command runs (cancel goes to the server)
        failures: [],
        image: null,
    };

    function show(id, visible) { $(id).hidden = !visible; }

    function setBar(id, percent) {
        const bar = $(id);
        const value = Math.max(0, Math.min(100, Math.round(percent)));
        bar.setAttribute('aria-valuenow', String(value));
        bar.setAttribute('aria-valuetext', value + '%');
        bar.querySelector('.fill').style.width = value + '%';
    }

    // ---------------------------------------------------------------- connecting and login

    // Opens the session; `again` after the server ended an idle one, keeping what the
    // user chose. True when the session is there.
    async function connect(again) {
        const session = new Session();
        state.session = session;
        $('connection').textContent = t('connecting');
        let greeting;
        try {
            greeting = await session.open();
        } catch (e) {
            $('connection').textContent = t('noConnection');
            return false;
        }
        if (!greeting.ok) {
            $('connection').textContent = t('refused', { text: greeting.text || t('lost') });
            return false;
        }
        session.onClose = () => {
            if (!state.running) $('connection').textContent = t('lost');
        };
        await session.must('setProtocol ' + PROTOCOL);
        await session.must('system ' + arg('browser') + ' ' + arg(navigator.userAgent.split(' ').pop() || 'unknown'));
        $('connection').textContent = t('connected', { server: location.host });
        applyCapabilities(session, again);
        if (!again) {
            show('login-form', true);
            $('user').focus();
        }
        return true;
    }

    // A session the server ended (it was idle too long, or it refused) is opened again
    // before the next job; with an account the user logs in again.
    async function reconnect() {
        if (!(await connect(true))) return false;
        if (state.anonymous) return login(true);
        show('login-form', true);
        $('login-error').textContent = t('loginAgain');
        $('password').focus();
        return false;
    }

    function applyCapabilities(session, again) {
        document.querySelectorAll('[data-needs]').forEach((e) => {
            const ok = session.has(e.dataset.needs);
            e.hidden = !ok;
            if (e.tagName === 'OPTION') e.disabled = !ok;
        });
        show('anonymous', session.has('anonymousUse'));
        const copies = parseInt(session.capability('maxCopies'), 10) || 1;
        $('copies').max = String(copies);
        const verify = parseInt(session.capability('verify'), 10) || 0;
        $('verify').disabled = verify < 1;
        if (!again) $('verify').checked = verify === 2;
        updateKind();
    }

    async function login(anonymous) {
        const session = state.session;
        $('login-error').textContent = '';
        const user = $('user').value.trim();
        if (!anonymous) {
            const reply = await session.command('login ' + arg(user) + ' ' + arg($('password').value));
            if (!reply.ok) {
                $('login-error').textContent = t('loginRefused', { text: reply.text || t('lost') });
                return false;
            }
            state.user = user;
        }
        state.anonymous = anonymous;
        $('password').value = '';
        await session.command('user ' + arg(anonymous ? 'noID' : user) + ' ' + arg(pageName()));
        $('connection').textContent = anonymous ? t('anonymousUser') : t('loggedIn', { user });
        show('login-form', false);
        const first = $('compose').hidden;
        show('compose', true);
        if (first) document.querySelector('input[name=kind]:checked').focus();
        return true;
    }

    // ---------------------------------------------------------------- tags of audio files

    // Only the start of a file is read for its tags (and its last 128 bytes for an
    // ID3v1 tag): cover pictures and the sound itself stay where they are.
    const TAG_BYTES = 256 << 10;

    function latin1(bytes) {
        let out = '';
        for (const b of bytes) out += String.fromCharCode(b);
        return out;
    }

    // A text of a tag, up to its first NUL, without blanks around it.
    function tagText(bytes, encoding) {
        const name = encoding === 'latin1' ? '' : encoding;
        let text = name ? new TextDecoder(name).decode(bytes) : latin1(bytes);
        const nul = text.indexOf('\0');
        if (nul >= 0) text = text.slice(0, nul);
        return text.trim();
    }

    function syncsafe(b, at) {
        return ((b[at] & 0x7f) << 21) | ((b[at + 1] & 0x7f) << 14) | ((b[at + 2] & 0x7f) << 7) | (b[at + 3] & 0x7f);
    }

    // A text frame of ID3v2: its first byte names the encoding.
    function id3Text(body) {
        if (body.length < 1) return '';
        const rest = body.subarray(1);
        switch (body[0]) {
        case 0: return tagText(rest, 'latin1');
        case 1: {
            // UTF-16 with a byte order mark; every NUL of it is two bytes.
            const big = rest[0] === 0xfe && rest[1] === 0xff;
            const bom = (big || (rest[0] === 0xff && rest[1] === 0xfe)) ? 2 : 0;
            return tagText(rest.subarray(bom, bom + ((rest.length - bom) & ~1)), big ? 'utf-16be' : 'utf-16le');
        }
        case 2: return tagText(rest.subarray(0, rest.length & ~1), 'utf-16be');
        case 3: return tagText(rest, 'utf-8');
        default: return '';
        }
    }

    // Undoes the unsynchronisation of ID3v2 (a 0x00 put after every 0xFF).
    function resync(bytes) {
        const out = [];
        for (let i = 0; i < bytes.length; i++) {
            out.push(bytes[i]);
            if (bytes[i] === 0xff && bytes[i + 1] === 0x00) i++;
        }
        return new Uint8Array(out);
    }

    // Title, performer and album of an ID3v2 tag (2.2, 2.3 or 2.4) at the start.
    function id3v2(b) {
        const tags = {};
        if (b.length < 10 || latin1(b.subarray(0, 3)) !== 'ID3') return tags;
        const version = b[3], flags = b[5];
        if (version < 2 || version > 4) return tags;
        let body = b.subarray(10, Math.min(b.length, 10 + syncsafe(b, 6)));
        if (version < 4 && (flags & 0x80)) body = resync(body);
        let at = 0;
        if (flags & 0x40 && version >= 3) {
            // An extended header: its size counts itself in 2.4, not in 2.3.
            at = version === 4 ? syncsafe(body, 0) : 4 + ((body[0] << 24) | (body[1] << 16) | (body[2] << 8) | body[3]);
        }
        const idLength = version === 2 ? 3 : 4, headLength = version === 2 ? 6 : 10;
        const wanted = version === 2 ? { TT2: 'title', TP1: 'performer', TAL: 'album' }
            : { TIT2: 'title', TPE1: 'performer', TALB: 'album' };
        while (at + headLength <= body.length) {
            const id = latin1(body.subarray(at, at + idLength));
            if (!/^[A-Z0-9]+$/.test(id)) break;     // the padding
            const size = version === 2 ? (body[at + 3] << 16) | (body[at + 4] << 8) | body[at + 5]
                : version === 4 ? syncsafe(body, at + 4)
                : ((body[at + 4] << 24) | (body[at + 5] << 16) | (body[at + 6] << 8) | body[at + 7]) >>> 0;
            const start = at + headLength;
            if (size <= 0 || start + size > body.length) break;
            const frameFlags = version === 4 ? body[at + 9] : version === 3 ? body[at + 9] : 0;
            // Compressed or encrypted frames are left alone.
            const packed = version === 4 ? (frameFlags & 0x0c) !== 0 : version === 3 ? (frameFlags & 0xc0) !== 0 : false;
            if (wanted[id] && !tags[wanted[id]] && !packed) {
                let frame = body.subarray(start, start + size);
                if (version === 4 && (frameFlags & 0x02)) frame = resync(frame);
                if (version === 4 && (frameFlags & 0x01)) frame = frame.subarray(4);
                tags[wanted[id]] = id3Text(frame);
            }
            at = start + size;
        }
        return tags;
    }

    // The ID3v1 tag in the last 128 bytes.
    function id3v1(b) {
        if (b.length !== 128 || latin1(b.subarray(0, 3)) !== 'TAG') return {};
        return {
            title: tagText(b.subarray(3, 33), 'latin1'),
            performer: tagText(b.subarray(33, 63), 'latin1'),
            album: tagText(b.subarray(63, 93), 'latin1'),
        };
    }

    // The comments of an Ogg Vorbis stream: its second packet, gathered from the pages.
    function vorbisComments(b) {
        const tags = {};
        const packets = [];
        let packet = [];
        for (let at = 0; at + 27 <= b.length && packets.length < 2;) {
            if (latin1(b.subarray(at, at + 4)) !== 'OggS') break;
            const segments = b[at + 26];
            let data = at + 27 + segments;
            for (let i = 0; i < segments && packets.length < 2; i++) {
                const n = b[at + 27 + i];
                packet.push(b.subarray(data, Math.min(b.length, data + n)));
                data += n;
                if (n < 255) {
                    packets.push(packet);
                    packet = [];
                }
            }
            at = data;
        }
        // A comment header cut off by the bytes read still gives its first comments.
        if (packets.length < 2 && packet.length) packets.push(packet);
        if (packets.length < 2) return tags;
        const parts = packets[1];
        const c = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
        let off = 0;
        for (const p of parts) {
            c.set(p, off);
            off += p.length;
        }
        if (c.length < 7 || c[0] !== 3 || latin1(c.subarray(1, 7)) !== 'vorbis') return tags;
        const u32 = (at) => (c[at] | (c[at + 1] << 8) | (c[at + 2] << 16) | (c[at + 3] << 24)) >>> 0;
        let at = 7;
        if (at + 4 > c.length) return tags;
        at += 4 + u32(at);
        if (at + 4 > c.length) return tags;
        const count = u32(at);
        at += 4;
        const wanted = { TITLE: 'title', ARTIST: 'performer', ALBUM: 'album' };
        for (let i = 0; i < count && at + 4 <= c.length; i++) {
            const n = u32(at);
            at += 4;
            if (at + n > c.length) break;
            const comment = new TextDecoder('utf-8').decode(c.subarray(at, at + n));
            at += n;
            const equals = comment.indexOf('=');
            const field = equals > 0 ? wanted[comment.slice(0, equals).toUpperCase()] : undefined;
            if (field && !tags[field]) tags[field] = comment.slice(equals + 1).trim();
        }
        return tags;
    }

    // {title, performer, album} of an audio file, each '' when the file does not say.
    async function readTags(file, type) {
        const found = { title: '', performer: '', album: '' };
        if (type !== 'mp3' && type !== 'ogg') return found;
        const start = await readPiece(file, 0, Math.min(TAG_BYTES, file.size));
        if (start === null) return found;
        const head = new Uint8Array(start);
        let tags = type === 'ogg' ? vorbisComments(head) : id3v2(head);
        if (type === 'mp3' && file.size >= 128) {
            // What ID3v2 does not say, an ID3v1 tag at the end may.
            const end = await readPiece(file, file.size - 128, 128);
            const old = end === null ? {} : id3v1(new Uint8Array(end));
            tags = Object.assign({}, old, Object.fromEntries(Object.entries(tags).filter(([, v]) => v)));
        }
        for (const key in found) if (tags[key]) found[key] = tags[key];
        return found;
    }

    // ---------------------------------------------------------------- files and tracks

    function audioType(name) {
        const m = /\.(wav|mp3|ogg)$/i.exec(name);
        return m ? m[1].toLowerCase() : '';
    }

    function addFile(path, file) {
        path = path.replace(/^\/+/, '');
        if (state.kind === 'audio') {
            const type = audioType(file.name);
            const problem = !type ? 'notAudio'
                : (type !== 'wav' && !state.session.has(type)) ? 'noDecoder' : '';
            if (problem) {
                $('compose-error').textContent = t(problem, { name: file.name });
                return;
            }
            const track = {
                file, type, title: file.name.replace(/\.[^.]*$/, ''), performer: '',
                typed: { title: false, performer: false }, tags: null,
            };
            // The tags come a moment later; what the user typed by then stays.
            track.tagsRead = readTags(file, type).then((tags) => {
                track.tags = tags;
                if (tags.title && !track.typed.title) track.title = tags.title;
                if (tags.performer && !track.typed.performer) track.performer = tags.performer;
                refresh();
            });
            state.tracks.push(track);
            return;
        }
        const parts = path.split('/');
        for (let i = 1; i < parts.length; i++)
            state.entries.set(parts.slice(0, i).join('/'), { dir: true });
        state.entries.set(path, { file, size: file.size });
    }

    async function readEntry(entry, path) {
        if (entry.isFile) {
            const file = await new Promise((res, rej) => entry.file(res, rej)).catch(() => null);
            if (file) addFile(path, file);
            else state.failures.push(t('unreadable', { name: path, text: '?' }));
            return;
        }
        if (!entry.isDirectory) return;
        if (state.kind !== 'audio') state.entries.set(path, { dir: true });
        const reader = entry.createReader();
        for (;;) {
            const batch = await new Promise((res, rej) => reader.readEntries(res, rej)).catch(() => []);
            if (batch.length === 0) break;
            for (const child of batch) await readEntry(child, path + '/' + child.name);
        }
    }

    async function dropped(event) {
        event.preventDefault();
        $('drop').classList.remove('over');
        $('compose-error').textContent = '';
        const items = event.dataTransfer.items;
        const entries = [];
        if (items && items.length && items[0].webkitGetAsEntry) {
            for (const item of items) {
                const entry = item.webkitGetAsEntry && item.webkitGetAsEntry();
                if (entry) entries.push(entry);
            }
            for (const entry of entries) await readEntry(entry, entry.name);
        } else {
            for (const file of event.dataTransfer.files) addFile(file.name, file);
        }
        refresh();
    }

    function picked(input) {
        $('compose-error').textContent = '';
        for (const file of input.files) addFile(file.webkitRelativePath || file.name, file);
        input.value = '';
        refresh();
    }

    function totalBytes() {
        let sum = 0;
        for (const e of state.entries.values()) if (!e.dir) sum += e.size;
        return sum;
    }

    // What the files take on the disc: whole sectors, and a sector per directory.
    function discBytes() {
        let sectors = 20;
        for (const e of state.entries.values())
            sectors += e.dir ? 1 : Math.ceil(e.size / 2048) + 0.05;
        return Math.ceil(sectors) * 2048;
    }

    function renderTree() {
        const root = { children: new Map() };
        for (const [path, e] of state.entries) {
            let node = root;
            for (const part of path.split('/')) {
                if (!node.children.has(part)) node.children.set(part, { children: new Map() });
                node = node.children.get(part);
            }
            node.entry = e;
            node.path = path;
        }
        function sizeOf(node) {
            if (node.entry && !node.entry.dir) return [node.entry.size, 1];
            let bytes = 0, files = 0;
            for (const c of node.children.values()) {
                const [b, f] = sizeOf(c);
                bytes += b;
                files += f;
            }
            return [bytes, files];
        }
        function build(node, depth) {
            const ul = document.createElement('ul');
            const names = [...node.children.keys()].sort();
            for (const name of names) {
                const child = node.children.get(name);
                const li = document.createElement('li');
                const [bytes, files] = sizeOf(child);
                const isDir = !child.entry || child.entry.dir;
                let label;
                if (isDir) {
                    const details = document.createElement('details');
                    const summary = document.createElement('summary');
                    summary.textContent = name + '/ ';
                    const meta = document.createElement('span');
                    meta.className = 'detail';
                    meta.textContent = t('filesCount', { n: files }) + ', ' + formatBytes(bytes);
                    summary.appendChild(meta);
                    details.appendChild(summary);
                    details.appendChild(build(child, depth + 1));
                    li.appendChild(details);
                    label = summary;
                } else {
                    const span = document.createElement('span');
                    span.textContent = name + ' ';
                    const meta = document.createElement('span');
                    meta.className = 'detail';
                    meta.textContent = formatBytes(bytes);
                    span.appendChild(meta);
                    li.appendChild(span);
                    label = span;
                }
                if (depth === 0) {
                    const remove = document.createElement('button');
                    remove.type = 'button';
                    remove.className = 'small secondary';
                    remove.textContent = t('remove');
                    remove.setAttribute('aria-label', t('remove') + ' ' + name);
                    remove.onclick = (ev) => {
                        ev.preventDefault();
                        for (const p of [...state.entries.keys()])
                            if (p === child.path || p.startsWith(child.path + '/')) state.entries.delete(p);
                        refresh();
                    };
                    label.appendChild(remove);
                }
                ul.appendChild(li);
            }
            return ul;
        }
        const tree = $('tree');
        tree.replaceChildren(...build(root, 0).children);
        const used = discBytes();
        const capacity = CAPACITY[$('medium').value] || CAPACITY[''];
        $('size-meter').max = capacity;
        $('size-meter').value = Math.min(used, capacity);
        $('size-meter').high = capacity * 0.95;
        const values = { used: formatBytes(used), capacity: formatBytes(capacity) };
        const over = used > capacity && state.kind === 'data';
        $('size-text').textContent = (over ? t('tooBig', values) : t('sizeOf', values)) +
            (state.entries.size ? ' · ' + t('filesCount', { n: [...state.entries.values()].filter((e) => !e.dir).length }) : '');
        $('size-text').classList.toggle('note', over);
    }

    function renderTracks() {
        const list = $('tracks');
        list.replaceChildren();
        state.tracks.forEach((track, index) => {
            const li = document.createElement('li');
            li.draggable = true;
            li.dataset.index = String(index);
            const name = document.createElement('span');
            name.className = 'track-name';
            name.textContent = track.file.name + ' ';
            const meta = document.createElement('span');
            meta.className = 'detail';
            meta.textContent = formatBytes(track.file.size);
            name.appendChild(meta);
            li.appendChild(name);
            for (const [field, key] of [['title', 'trackTitle'], ['performer', 'trackPerformer']]) {
                const label = document.createElement('label');
                const caption = document.createElement('span');
                caption.className = 'field';
                caption.textContent = t(key);
                const input = document.createElement('input');
                input.maxLength = 160;
                input.value = track[field];
                input.dataset.field = field;
                input.oninput = () => {
                    track[field] = input.value;
                    track.typed[field] = true;
                };
                label.append(caption, ' ', input);
                li.appendChild(label);
            }
            const buttons = document.createElement('span');
            buttons.className = 'actions';
            for (const [key, step, sign] of [['up', -1, '↑'], ['down', 1, '↓']]) {
                const b = document.createElement('button');
                b.type = 'button';
                b.className = 'small secondary';
                b.textContent = sign;
                b.setAttribute('aria-label', t(key) + ': ' + track.file.name);
                b.disabled = index + step < 0 || index + step >= state.tracks.length;
                b.onclick = () => {
                    moveTrack(index, index + step);
                    const again = $('tracks').children[index + step];
                    if (again) again.querySelector('button[aria-label^="' + t(key) + '"]')?.focus();
                };
                buttons.appendChild(b);
            }
            const remove = document.createElement('button');
            remove.type = 'button';
            remove.className = 'small secondary';
            remove.textContent = t('remove');
            remove.setAttribute('aria-label', t('remove') + ': ' + track.file.name);
            remove.onclick = () => { state.tracks.splice(index, 1); refresh(); };
            buttons.appendChild(remove);
            li.appendChild(buttons);
            li.addEventListener('dragstart', (e) => {
                e.dataTransfer.setData('application/x-track', String(index));
                e.dataTransfer.effectAllowed = 'move';
                li.classList.add('dragging');
            });
            li.addEventListener('dragend', () => li.classList.remove('dragging'));
            li.addEventListener('dragover', (e) => {
                if (e.dataTransfer.types.includes('application/x-track')) {
                    e.preventDefault();
                    e.stopPropagation();
                }
            });
            li.addEventListener('drop', (e) => {
                const from = e.dataTransfer.getData('application/x-track');
                if (from === '') return;
                e.preventDefault();
                e.stopPropagation();
                moveTrack(parseInt(from, 10), index);
            });
            list.appendChild(li);
        });
    }

    // The album's CD-TEXT from the tags: its title from the first track that names one,
    // its performer when every track has the same one. A field the user typed in stays.
    function albumFromTags() {
        const known = state.tracks.map((tr) => tr.tags || {});
        let title = '';
        for (const tags of known) if (!title && tags.album) title = tags.album;
        const first = known.length ? known[0].performer || '' : '';
        const performer = known.every((tags) => (tags.performer || '') === first) ? first : '';
        for (const [id, value] of [['album-title', title], ['album-performer', performer]]) {
            const input = $(id);
            if (!input.dataset.typed) input.value = value;
        }
    }

    function moveTrack(from, to) {
        if (from === to || from < 0 || to < 0 || from >= state.tracks.length || to >= state.tracks.length) return;
        const [track] = state.tracks.splice(from, 1);
        state.tracks.splice(to, 0, track);
        renderTracks();
        albumFromTags();
    }

    function refresh() {
        renderTree();
        renderTracks();
        albumFromTags();
    }

    function updateKind() {
        state.kind = document.querySelector('input[name=kind]:checked').value;
        const kind = state.kind;
        const withFiles = kind === 'data' || kind === 'iso';
        show('files-part', withFiles || kind === 'audio');
        document.querySelectorAll('[data-for=files]').forEach((e) => { e.hidden = !withFiles; });
        document.querySelectorAll('[data-for=tracks]').forEach((e) => { e.hidden = kind !== 'audio'; });
        const on = {
            medium: kind !== 'iso',
            copies: kind === 'data' || kind === 'audio' || kind === 'copy',
            verify: kind === 'data',
            volume: kind === 'data' || kind === 'iso',
            blankmode: kind === 'blank',
        };
        document.querySelectorAll('#options [data-for]').forEach((e) => { e.hidden = !on[e.dataset.for]; });
        $('verify').closest('label').hidden = !on.verify || $('verify').disabled;
        $('copies').closest('label').hidden = !on.copies || $('copies').max === '1';
        refresh();
    }

    // ---------------------------------------------------------------- following a job

    class Follower {
        constructor() {
            this.phase = '';
            this.fifo = '';
            this.reservedMinutes = 0;
            this.reservedAt = 0;
            this.timer = null;
        }

        enter(name) {
            if (name === this.phase) return;
            this.phase = name;
            show('work-block', true);
            $('work-name').textContent = t(name);
            $('work-bar').setAttribute('aria-label', t(name));
            $('work-text').textContent = '';
            setBar('work-bar', 0);
            if (name !== 'medium') this.stopClock();
            $('phase').textContent = '';
        }

        startClock() {
            this.stopClock();
            this.timer = setInterval(() => {
                const left = this.reservedMinutes * 60 - (Date.now() - this.reservedAt) / 1000;
                $('phase').textContent = t('insertLeft', { left: formatDuration(left) });
            }, 1000);
        }

        stopClock() {
            if (this.timer) clearInterval(this.timer);
            this.timer = null;
        }

        line(l) {
            if (l.tag === 'HINT') this.hint(l.text);
            else if (l.tag === 'INFO') {
                const m = /([0-9]+) minutes/.exec(l.text);
                if (m) {
                    this.reservedMinutes = parseInt(m[1], 10);
                    this.reservedAt = Date.now();
                    this.startClock();
                }
                $('phase').textContent = l.text;
            } else if (l.tag === 'CDRECORD' || l.tag === 'MKISOFS') {
                const m = /fifo +([0-9]+)%.*?([0-9.]+x)?\.?$/.exec(l.text);
                if (m) this.fifo = 'fifo ' + m[1] + '%' + (m[2] ? ', ' + t('speed', { speed: m[2] }) : '');
            } else if (l.code >= 901 && l.code <= 905) {
                this.question(l);
            }
        }

        hint(text) {
            if (text.startsWith('rank ')) {
                const n = parseInt(text.slice(5), 10);
                $('phase').textContent = n === 1 ? t('queue1') : t('queue', { n });
            } else if (text === 'writer reserved') {
                this.phase = 'medium';
                $('phase').textContent = t('reserved');
            } else if (text === 'CD detected') {
                this.stopClock();
                hideQuestion();
                $('phase').textContent = t('accepted');
            } else if (text === 'making image') {
                this.enter('image');
            } else if (text === 'cdrecord started' || text === 'growisofs started') {
                this.enter(state.kind === 'copy' && this.phase !== 'writing' && this.phase !== 'reading' ? 'reading' : 'writing');
            } else if (text === 'blanking TOC') {
                this.enter('blanking');
            } else if (text === 'fixating') {
                this.enter('fixating');
            } else if (text === 'verifying') {
                this.enter('verifying');
            } else if (text.startsWith('percentDone')) {
                const percent = parseFloat(text.slice(11));
                if (!this.phase || this.phase === 'medium') this.enter(state.kind === 'blank' ? 'blanking' : 'working');
                setBar('work-bar', percent);
                $('work-text').textContent = Math.round(percent) + '%' + (this.phase === 'writing' && this.fifo ? ' · ' + this.fifo : '');
            } else if (text.startsWith('Track 01: ')) {
                const m = /Track 01: *([0-9]+) of *([0-9]+)/.exec(text);
                if (m && parseInt(m[2], 10) > 0) {
                    this.enter('writing');
                    const done = parseInt(m[1], 10), total = parseInt(m[2], 10);
                    setBar('work-bar', (100 * done) / total);
                    $('work-text').textContent = t('writtenOf', { done, total }) + (this.fifo ? ' · ' + this.fifo : '');
                }
            } else if (text === 'not empty -> eject') {
                $('phase').textContent = t('notEmpty');
            }
        }

        question(l) {
            const where = l.drive >= 0 ? t('drive', { n: l.drive + 1 }) + ' ' : '';
            const prefix = l.drive >= 0 ? 'W' + l.drive + ' ' : '';
            // The first 901 line only names the type found; the second one asks.
            if (l.code === 901 && l.text.indexOf(' -> eject') < 0) return;
            if (l.code === 903) {
                $('phase').textContent = where + t('carriesKey', { text: l.text });
                return;
            }
            const box = $('question-buttons');
            box.replaceChildren();
            const answer = (line) => {
                state.session.send(prefix + line);
                hideQuestion();
            };
            const button = (label, action, secondary) => {
                const b = document.createElement('button');
                b.type = 'button';
                b.textContent = label;
                if (secondary) b.className = 'secondary';
                b.onclick = action;
                box.appendChild(b);
                return b;
            };
            let first;
            if (l.code === 905) {
                $('question-text').textContent = where + t('q905', { text: l.text.replace(/ -> eject$/, '') });
                const label = document.createElement('label');
                const input = document.createElement('input');
                input.id = 'medium-key';
                label.append(t('keyLabel') + ' ', input);
                box.appendChild(label);
                first = input;
                button(t('useKey'), () => answer('setAcceptKey2 ' + arg(input.value)));
            } else {
                const text = l.code === 901 ? t('q901', { text: l.text.replace(/ -> eject$/, '') })
                    : l.code === 902 ? t('q902') : t('q904');
                $('question-text').textContent = where + text;
                const reply = l.code === 901 ? 'setAcceptMedium' : l.code === 902 ? 'setAcceptEmptyCD' : 'setAcceptWithoutUserID';
                const label = l.code === 901 ? 'useAnyway' : l.code === 902 ? 'useBlank' : 'useWithoutKey';
                first = button(t(label), () => answer(reply));
            }
            button(t('insertOther'), () => {
                hideQuestion();
                $('phase').textContent = where + t('ejected');
            }, true);
            show('question', true);
            first.focus();
        }
    }

    function hideQuestion() {
        show('question', false);
        $('question-buttons').replaceChildren();
    }

    // ---------------------------------------------------------------- uploads

    class UploadMeter {
        constructor(total) {
            this.total = total;
            this.sent = 0;
            this.start = performance.now();
            this.shownAt = 0;
            show('upload-block', true);
            setBar('upload-bar', total ? 0 : 100);
        }
        add(n) {
            this.sent += n;
            const now = performance.now();
            if (now - this.shownAt < 200 && this.sent < this.total) return;
            this.shownAt = now;
            // What the socket still holds has not left the browser.
            const out = Math.max(0, this.sent - state.session.queued());
            const seconds = (now - this.start) / 1000;
            const rate = seconds > 0 ? out / seconds : 0;
            setBar('upload-bar', this.total ? (100 * out) / this.total : 100);
            $('upload-text').textContent = t('uploadDetail', {
                done: formatBytes(out), total: formatBytes(this.total),
                rate: formatBytes(rate), left: formatDuration(rate > 0 ? (this.total - out) / rate : NaN),
            });
        }
        finish() {
            setBar('upload-bar', 100);
            $('upload-text').textContent = t('uploadDone', { total: formatBytes(this.total) });
        }
    }

    function checkCancel() {
        if (state.cancel) throw new Cancelled();
    }

    // Reads one piece of a file; null when the file cannot be read.
    async function readPiece(file, offset, length) {
        try {
            return await file.slice(offset, offset + length).arrayBuffer();
        } catch (e) {
            return null;
        }
    }

    // Sends `length` bytes of the file from `offset` after a command announced them. A
    // file that stops being readable is filled up with zeros, so that the session
    // stays in step; the caller removes it then. Returns false in that case.
    async function sendFileBytes(file, offset, length, meter, first) {
        let readable = true;
        let done = 0;
        // The next pieces are read while the last one is sent.
        const pieceAt = (at) => Math.min(PIECE, length - at);
        const reads = [];
        let readAt = 0;
        while (done < length) {
            checkCancel();
            while (readable && reads.length < READ_AHEAD && readAt < length) {
                const k = pieceAt(readAt);
                reads.push(readAt === 0 && first ? Promise.resolve(first) : readPiece(file, offset + readAt, k));
                readAt += k;
            }
            const n = pieceAt(done);
            let piece = readable ? await reads.shift() : null;
            if (piece === null || piece.byteLength !== n) {
                readable = false;
                reads.length = 0;
                piece = new ArrayBuffer(n);
            }
            await state.session.sendBytes(piece);
            done += n;
            meter.add(n);
        }
        return readable;
    }

    function noteFailure(name, why) {
        state.failures.push(t('unreadable', { name, text: why }));
    }

    async function uploadFiles(meter) {
        const session = state.session;
        const paths = [...state.entries.keys()].sort();
        // The answer to a file is taken once the next file's bytes are on their way, so
        // that the socket does not run empty between two files.
        let open = null;
        const settle = async () => {
            if (!open) return;
            const { reply, path, readable } = open;
            open = null;
            const answer = await reply;
            if (!answer.ok) throw new JobError(answer.gone ? t('lost') : path + ': ' + answer.text);
            if (!readable) {
                await session.command('remove ' + arg(path));
                noteFailure(path, 'NotReadableError');
            }
        };
        for (const path of paths) {
            checkCancel();
            const e = state.entries.get(path);
            if (e.dir) {
                await settle();
                await session.must('mkdir ' + arg(path) + ' 755 ' + Math.floor(Date.now() / 1000));
                continue;
            }
            const file = e.file;
            const mtime = Math.floor((file.lastModified || Date.now()) / 1000);
            // The first piece is read before the file is announced: an unreadable file
            // is left out without a word to the server.
            const firstLength = Math.min(PIECE, file.size);
            const first = await readPiece(file, 0, firstLength);
            if (first === null || first.byteLength !== firstLength) {
                noteFailure(path, first === null ? 'NotReadableError' : 'changed');
                meter.add(file.size);
                continue;
            }
            if (file.size <= INT_MAX) {
                const reply = session.command('putFile ' + arg(path) + ' ' + file.size + ' 644 ' + mtime);
                const readable = await sendFileBytes(file, 0, file.size, meter, first);
                await settle();
                open = { reply, path, readable };
                continue;
            }
            await settle();
            await session.must('putFileStart ' + arg(path));
            let readable = true;
            for (let offset = 0; offset < file.size; offset += TRACK_PIECE) {
                const n = Math.min(TRACK_PIECE, file.size - offset);
                const reply = session.command('putFileContinue ' + n);
                readable = (await sendFileBytes(file, offset, n, meter, offset === 0 ? first : null)) && readable;
                const answer = await reply;
                if (!answer.ok) throw new JobError(answer.gone ? t('lost') : path + ': ' + answer.text);
            }
            await session.must('putFileEnd 644 ' + mtime);
            open = { reply: Promise.resolve({ ok: true }), path, readable };
        }
        await settle();
    }

    // CD-TEXT fields as cdrecord reads them: Latin-1, no control characters.
    function fieldBytes(text) {
        const out = [];
        for (const ch of text.slice(0, 160)) {
            const c = ch.codePointAt(0);
            out.push(c < 0x20 || (c >= 0x7f && c < 0xa0) ? 0x20 : c <= 0xff ? c : 0x3f);
        }
        return out;
    }

    function infBytes(index) {
        const track = state.tracks[index];
        const bytes = [];
        const ascii = (s) => { for (const c of s) bytes.push(c.charCodeAt(0)); };
        ascii('# CD-Text of track ' + (index + 1) + ', written by the browser client for cdrecord -useinfo\n');
        const field = (name, value) => {
            if (!value) return;
            ascii(name + '=\t\'');
            bytes.push(...fieldBytes(value));
            ascii('\'\n');
        };
        field('Albumperformer', $('album-performer').value.trim());
        field('Performer', track.performer.trim());
        field('Albumtitle', $('album-title').value.trim());
        field('Tracktitle', track.title.trim());
        ascii('Tracknumber=\t' + (index + 1) + '\n');
        return new Uint8Array(bytes);
    }

    function hasCdText() {
        if ($('album-title').value.trim() || $('album-performer').value.trim()) return true;
        return state.tracks.some((tr) => tr.title.trim() || tr.performer.trim());
    }

    async function uploadTracks(meter) {
        const session = state.session;
        const withText = hasCdText();
        for (let i = 0; i < state.tracks.length; i++) {
            const track = state.tracks[i];
            const file = track.file;
            const first = await readPiece(file, 0, Math.min(PIECE, file.size));
            if (first === null)
                throw new JobError(t('unreadable', { name: file.name, text: 'NotReadableError' }));
            let offset = 0;
            do {
                checkCancel();
                const n = Math.min(TRACK_PIECE, file.size - offset);
                const reply = session.command('putTrack ' + (offset === 0 ? track.type : 'continue') + ' ' + n);
                const readable = await sendFileBytes(file, offset, n, meter, offset === 0 ? first : null);
                const answer = await reply;
                if (!answer.ok) throw new JobError(answer.gone ? t('lost') : file.name + ': ' + answer.text);
                // A track is not left out of an audio CD: that would change the disc.
                if (!readable) throw new JobError(t('unreadable', { name: file.name, text: 'NotReadableError' }));
                offset += n;
            } while (offset < file.size);
            if (withText) {
                const inf = infBytes(i);
                const reply = session.command('putTrack inf ' + inf.length);
                await session.sendBytes(inf);
                const answer = await reply;
                if (!answer.ok) throw new JobError(answer.gone ? t('lost') : file.name + ': ' + answer.text);
            }
        }
    }

    async function sendOptions(kind) {
        const session = state.session;
        const medium = $('medium').value;
        if (medium && kind !== 'iso') await session.must('setMedium ' + arg(medium));
        const copies = parseInt($('copies').value, 10) || 1;
        if (copies !== 1 && kind !== 'iso' && kind !== 'blank') await session.must('setCopies ' + copies);
        if (kind === 'data' && $('verify').checked && !$('verify').disabled) await session.must('setVerify');
        const volume = $('volume').value.trim();
        if (volume && (kind === 'data' || kind === 'iso')) await session.must('setVolumeID ' + arg(volume));
        if (kind === 'data' || kind === 'iso') {
            await session.must('setJoliet');
            await session.must('setRockRidge');
        }
    }

    // ---------------------------------------------------------------- running a job

    function setRunning(running) {
        state.running = running;
        $('start').disabled = running;
        show('cancel', running);
        show('again', !running);
    }

    async function start() {
        const kind = state.kind;
        $('compose-error').textContent = '';
        if (state.session.closed && !(await reconnect())) return;
        if ((kind === 'data' || kind === 'iso') && totalBytes() === 0 && state.entries.size === 0) {
            $('compose-error').textContent = t('nothing');
            return;
        }
        if (kind === 'audio' && state.tracks.length === 0) {
            $('compose-error').textContent = t('noTracks');
            return;
        }
        // The CD-TEXT of the tracks is known before the job starts.
        if (kind === 'audio') await Promise.all(state.tracks.map((tr) => tr.tagsRead));
        const limit = parseInt(state.session.capability('maxMBTransferPerProject'), 10);
        const bytes = kind === 'audio' ? state.tracks.reduce((n, tr) => n + tr.file.size, 0) : totalBytes();
        if (limit > 0 && bytes > limit * 1048576) {
            $('compose-error').textContent = t('sessionLimit', { size: formatBytes(bytes), limit });
            return;
        }
        state.cancel = 0;
        state.inJob = false;
        $('result').textContent = '';
        $('result').className = '';
        show('download', false);
        show('failures', false);
        show('upload-block', false);
        show('work-block', false);
        hideQuestion();
        $('cancel').textContent = cancelText;
        show('follow', true);
        setRunning(true);
        $('phase').textContent = t('preparing');
        $('cancel').focus();
        rememberJob(kind);
        const follower = new Follower();
        try {
            const reply = await runJob(kind, bytes, follower);
            follower.stopClock();
            finish(reply, kind);
        } catch (e) {
            follower.stopClock();
            if (e instanceof Cancelled) {
                $('result').textContent = t('cancelledUpload');
                state.session.close();
            } else {
                $('result').textContent = t('failed', { text: e.message });
                $('result').className = 'note';
            }
        }
        forgetJob();
        listFailures();
        state.failures = [];
        setRunning(false);
        $('again').focus();
    }

    // ---------------------------------------------------------------- leaving during a job

    // The name this page gives the server as its client, the same across reloads of the
    // tab: the status page's history and drive owners carry it.
    function pageName() {
        let name = sessionStorage.getItem('qvb-page');
        if (!name) {
            name = 'browser-' + Math.random().toString(16).slice(2, 10);
            sessionStorage.setItem('qvb-page', name);
        }
        return name;
    }

    async function machineStatus() {
        try {
            const answer = await fetch('/status.json', { cache: 'no-store' });
            return answer.ok ? await answer.json() : null;
        } catch (e) {
            return null;
        }
    }

    // The server cancels a job when its connection ends; a record of the running job
    // lets the page, loaded again, say how it ended. `after` is the newest job of the
    // history before this one started.
    function rememberJob(kind) {
        const record = { kind, started: Date.now(), page: pageName(), user: state.anonymous ? '' : state.user, after: null };
        sessionStorage.setItem('qvb-job', JSON.stringify(record));
        machineStatus().then((status) => {
            if (!status || !state.running || !sessionStorage.getItem('qvb-job')) return;
            record.after = (status.recent_jobs || []).reduce((n, j) => Math.max(n, j.number), 0);
            sessionStorage.setItem('qvb-job', JSON.stringify(record));
        });
    }

    function forgetJob() {
        sessionStorage.removeItem('qvb-job');
    }

    // The history's entry of the job that was left, if the server wrote one.
    function jobOf(record, status) {
        const kinds = { data: 'data', audio: 'audio', copy: 'copy' };
        const kind = kinds[record.kind];
        if (!kind) return null;
        for (const job of status.recent_jobs || []) {
            if (!job.kind || !job.kind.startsWith(kind)) continue;
            const byName = job.user ? job.user.startsWith(record.page + '@') : null;
            const byNumber = record.after !== null ? job.number > record.after : null;
            if (byName === false || byNumber === false || (byName === null && byNumber === null)) continue;
            return job;
        }
        return null;
    }

    // After a reload during a job: waits while a drive is still the job's, then says how
    // the job ended.
    async function reportLeftJob(record) {
        const note = document.createElement('p');
        note.id = 'left-job';
        note.className = 'hint';
        note.setAttribute('role', 'status');
        note.textContent = t('leftChecking');
        const link = document.createElement('a');
        link.href = '/status.html';
        link.textContent = t('statusPage');
        $('login').prepend(note);
        const begin = Date.now();
        for (;;) {
            const status = await machineStatus();
            const job = status ? jobOf(record, status) : null;
            const busy = status && (status.drives || []).some((d) => d.owner &&
                (d.owner.startsWith(record.page + '@') || (record.user && d.owner === record.user)));
            // The history's entry comes a moment before the drive is free again.
            let text = '';
            if (job && !busy) text = t(job.ok ? 'leftDone' : 'leftEnded', { text: job.result }) + ' ' + t('driveFree');
            else if (status && !busy && Date.now() - begin > 3000) text = t('leftCancelled') + ' ' + t('driveFree');
            else if (Date.now() - begin > 60000) text = job ? t(job.ok ? 'leftDone' : 'leftEnded', { text: job.result }) : t('reloaded');
            if (text) {
                note.textContent = text + ' ';
                note.appendChild(link);
                return;
            }
            await new Promise((r) => setTimeout(r, 500));
        }
    }

    async function runJob(kind, bytes, follower) {
        const session = state.session;
        const onLine = (l) => follower.line(l);
        if (kind === 'blank' || kind === 'copy') {
            await sendOptions(kind);
            state.inJob = true;
            return session.command(kind === 'blank' ? 'blank ' + $('blank-mode').value : 'burnCopy', onLine);
        }
        await session.must('newSession');
        await sendOptions(kind);
        const meter = new UploadMeter(bytes);
        if (kind === 'audio') await uploadTracks(meter);
        else await uploadFiles(meter);
        meter.finish();
        checkCancel();
        state.inJob = true;
        if (kind !== 'iso') return session.command('burnSession', onLine);
        follower.enter('image');
        const parts = [];
        let pending = [];
        let pendingBytes = 0;
        let received = 0;
        const reply = await session.command('createImage', (l) => {
            if (l.tag === 'HINT' && l.text.startsWith('percentDone') && follower.phase === 'image')
                follower.hint(l.text);
            else if (l.code === 701 && follower.phase !== 'download') follower.enter('download');
        }, (data) => {
            pending.push(data);
            pendingBytes += data.length;
            received += data.length;
            // Sectors are gathered into larger pieces before they become part of the image.
            if (pendingBytes >= (4 << 20)) {
                parts.push(new Blob(pending));
                pending = [];
                pendingBytes = 0;
            }
            $('work-text').textContent = formatBytes(received);
        });
        if (pending.length) parts.push(new Blob(pending));
        if (reply.ok) state.image = new Blob(parts, { type: 'application/x-iso9660-image' });
        return reply;
    }

    function finish(reply, kind) {
        if (reply.gone) {
            $('result').textContent = t('lost');
            $('result').className = 'note';
            return;
        }
        if (reply.ok) {
            $('result').textContent = t('doneOk', { text: reply.text || kind });
            $('result').className = 'ok';
            if (!$('work-block').hidden) setBar('work-bar', 100);
            if (kind === 'iso' && state.image) {
                const name = ($('volume').value.trim() || 'image') + '.iso';
                const link = $('download');
                if (link.href) URL.revokeObjectURL(link.href);
                link.href = URL.createObjectURL(state.image);
                link.download = name;
                link.textContent = t('saveImage', { name, size: formatBytes(state.image.size) });
                show('download', true);
                link.click();
            }
            return;
        }
        $('result').textContent = state.cancel ? t('cancelled', { text: reply.text }) : t('failed', { text: reply.text });
        $('result').className = 'note';
    }

    function listFailures() {
        if (!state.failures.length) return;
        const list = $('failure-list');
        list.replaceChildren(...state.failures.map((f) => {
            const li = document.createElement('li');
            li.textContent = f;
            return li;
        }));
        $('failure-note').textContent = state.failures.length === 1 ? t('skipped1')
            : t('skipped', { n: state.failures.length });
        show('failures', true);
    }

    // The rules of the command-line client: during the job a first cancel asks the
    // server, which answers once the drive is free again; a second one leaves. Before
    // the job, the upload stops and the connection closes with the session.
    function cancel() {
        if (!state.running) return;
        if (state.cancel === 0) {
            state.cancel = 1;
            if (state.inJob) {
                state.session.send('cancel');
                $('phase').textContent = t('cancelling');
                $('cancel').textContent = t('closeNow');
            }
            return;
        }
        state.cancel = 2;
        state.session.close();
    }

    function again() {
        show('follow', false);
        $('start').focus();
    }

    // ---------------------------------------------------------------- wiring

    let cancelText = '';

    function init() {
        cancelText = $('cancel').textContent;
        $('login-form').addEventListener('submit', (e) => { e.preventDefault(); login(false); });
        $('anonymous').addEventListener('click', () => login(true));
        document.querySelectorAll('input[name=kind]').forEach((r) => r.addEventListener('change', updateKind));
        $('medium').addEventListener('change', refresh);
        $('pick-files').addEventListener('click', () => $('file-input').click());
        $('pick-folder').addEventListener('click', () => $('folder-input').click());
        $('file-input').addEventListener('change', () => picked($('file-input')));
        $('folder-input').addEventListener('change', () => picked($('folder-input')));
        $('clear').addEventListener('click', () => { state.entries.clear(); refresh(); });
        const drop = $('drop');
        drop.addEventListener('dragover', (e) => {
            if (e.dataTransfer.types.includes('Files')) {
                e.preventDefault();
                drop.classList.add('over');
            }
        });
        drop.addEventListener('dragleave', () => drop.classList.remove('over'));
        drop.addEventListener('drop', dropped);
        drop.addEventListener('keydown', (e) => {
            if (e.target === drop && (e.key === 'Enter' || e.key === ' ')) {
                e.preventDefault();
                $('file-input').click();
            }
        });
        // A file dropped beside the zone must not replace the page.
        window.addEventListener('dragover', (e) => e.preventDefault());
        window.addEventListener('drop', (e) => e.preventDefault());
        for (const id of ['album-title', 'album-performer'])
            $(id).addEventListener('input', () => { $(id).dataset.typed = '1'; });
        $('start').addEventListener('click', start);
        $('cancel').addEventListener('click', cancel);
        $('again').addEventListener('click', again);
        document.addEventListener('keydown', (e) => {
            if (e.key === 'Escape' && state.running) cancel();
        });
        // Leaving the page ends its session, and the server cancels the job with it.
        window.addEventListener('beforeunload', (e) => {
            if (!state.running) return;
            e.preventDefault();
            e.returnValue = '';
        });
        const left = sessionStorage.getItem('qvb-job');
        if (left) {
            forgetJob();
            let record = null;
            try {
                record = JSON.parse(left);
            } catch (e) { /* an older page's mark */ }
            if (record && typeof record === 'object') reportLeftJob(record);
        }
        connect();
    }

    // For the page's tests: the state and the session of the page.
    window.qvbClient = { state, t };
    init();
})();
