// Headless Chromium driven over its DevTools protocol on a pipe (no port, no library):
// messages are JSON texts ended by a NUL byte, the browser reading fd 3 and writing fd 4.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

class Browser {
    constructor(child) {
        this.child = child;
        this.nextId = 1;
        this.pending = new Map();
        this.listeners = [];
        // Whatever the browser said last on its standard error, and how it ended: what a
        // scenario that failed because the browser went away reports.
        this.stderrTail = '';
        this.ended = null;
        this.enders = new Set();
        child.stderr.on('data', (chunk) => { this.stderrTail = (this.stderrTail + chunk).slice(-4000); });
        this.input = child.stdio[3];
        // A write after the browser went away fails; its requests are rejected on 'exit'.
        this.input.on('error', () => {});
        let buffered = Buffer.alloc(0);
        child.stdio[4].on('data', (chunk) => {
            buffered = Buffer.concat([buffered, chunk]);
            for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
                const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
                buffered = buffered.subarray(end + 1);
                this.dispatch(message);
            }
        });
        child.on('exit', (code, signal) => {
            this.ended = 'the browser ended (' + (signal || 'exit ' + code) + ')' +
                (this.stderrTail ? '; its last words:\n' + this.stderrTail : '');
            for (const { reject } of this.pending.values()) reject(new Error(this.ended));
            this.pending.clear();
            // Waits for events end too: nothing else would keep the script alive.
            for (const end of [...this.enders]) end(new Error(this.ended));
        });
    }

    // Starts Chromium with a new empty profile, removed again by close().
    static async launch() {
        const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvb-chromium-'));
        const args = [
            '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            '--disable-extensions', '--mute-audio', '--remote-debugging-pipe',
            // The test daemons show their own self-signed certificate over https.
            '--ignore-certificate-errors',
            '--user-data-dir=' + path.join(profileDir, 'profile'),
        ];
        // Chromium's own sandbox cannot start as root; anyone else keeps it.
        if (typeof process.geteuid === 'function' && process.geteuid() === 0) args.push('--no-sandbox');
        args.push('about:blank');
        const child = spawn(process.env.CHROMIUM || 'chromium', args, {
            stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
            env: Object.assign({}, process.env, { HOME: profileDir }),
        });
        const browser = new Browser(child);
        browser.profileDir = profileDir;
        await browser.send('Target.setDiscoverTargets', { discover: true });
        return browser;
    }

    dispatch(message) {
        if (message.id !== undefined) {
            const waiter = this.pending.get(message.id);
            if (!waiter) return;
            this.pending.delete(message.id);
            if (message.error) waiter.reject(new Error(waiter.method + ': ' + message.error.message));
            else waiter.resolve(message.result);
            return;
        }
        for (const l of [...this.listeners]) l(message);
    }

    send(method, params = {}, sessionId) {
        if (this.ended) return Promise.reject(new Error(this.ended));
        const id = this.nextId++;
        const message = { id, method, params };
        if (sessionId) message.sessionId = sessionId;
        return new Promise((resolve, reject) => {
            this.pending.set(id, { resolve, reject, method });
            this.input.write(JSON.stringify(message) + '\0');
        });
    }

    // Waits for the event (and the session) for which `test` holds.
    waitEvent(method, test = () => true, sessionId, ms = 60000) {
        return new Promise((resolve, reject) => {
            if (this.ended) {
                reject(new Error(this.ended));
                return;
            }
            const done = () => {
                clearTimeout(timer);
                this.listeners = this.listeners.filter((l) => l !== listener);
                this.enders.delete(end);
            };
            const timer = setTimeout(() => {
                done();
                reject(new Error('no ' + method + ' within ' + ms + ' ms'));
            }, ms);
            const end = (error) => {
                done();
                reject(error);
            };
            const listener = (m) => {
                if (m.method !== method || (sessionId && m.sessionId !== sessionId) || !test(m.params)) return;
                done();
                resolve(m.params);
            };
            this.listeners.push(listener);
            this.enders.add(end);
        });
    }

    async newPage(width, height) {
        const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
        const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
        const page = new Page(this, sessionId);
        await page.send('Page.enable');
        await page.send('Runtime.enable');
        await page.send('DOM.enable');
        await page.send('Emulation.setDeviceMetricsOverride',
            { width, height, deviceScaleFactor: 1, mobile: width < 600 });
        return page;
    }

    async close() {
        try {
            await Promise.race([this.send('Browser.close'), new Promise((r) => setTimeout(r, 3000))]);
        } catch (e) { /* already gone */ }
        // A browser that has ended (by a signal too, when exitCode stays null) has had
        // its 'exit' already: waiting for another would never end.
        if (!this.ended) {
            const exited = new Promise((r) => this.child.once('exit', r));
            this.child.kill('SIGKILL');
            await exited;
        }
        // Helper processes of the browser may still be writing into the profile.
        try {
            fs.rmSync(this.profileDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
        } catch (e) { /* a temporary directory; left behind at worst */ }
    }
}

class Page {
    constructor(browser, sessionId) {
        this.browser = browser;
        this.sessionId = sessionId;
        this.console = [];
        browser.listeners.push((m) => {
            if (m.sessionId !== sessionId) return;
            if (m.method === 'Runtime.consoleAPICalled')
                this.console.push(m.params.type + ': ' + m.params.args.map((a) => a.value).join(' '));
            if (m.method === 'Runtime.exceptionThrown')
                this.console.push('exception: ' + JSON.stringify(m.params.exceptionDetails));
        });
    }

    send(method, params = {}) { return this.browser.send(method, params, this.sessionId); }

    async goto(url) {
        const loaded = this.browser.waitEvent('Page.loadEventFired', () => true, this.sessionId);
        const result = await this.send('Page.navigate', { url });
        if (result.errorText) throw new Error('navigation to ' + url + ': ' + result.errorText);
        await loaded;
    }

    // The value of a JavaScript expression in the page (promises awaited).
    async eval(expression) {
        const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
        if (r.exceptionDetails)
            throw new Error('in the page: ' + (r.exceptionDetails.exception?.description || r.exceptionDetails.text));
        return r.result.value;
    }

    // Waits until the expression is true in the page.
    async waitFor(expression, ms = 60000, what = expression) {
        const end = Date.now() + ms;
        for (;;) {
            if (await this.eval('!!(' + expression + ')')) return;
            if (Date.now() > end) throw new Error('timed out waiting for ' + what);
            await new Promise((r) => setTimeout(r, 100));
        }
    }

    async click(selector) {
        await this.waitFor('document.querySelector(' + JSON.stringify(selector) + ')', 30000, selector);
        await this.eval('document.querySelector(' + JSON.stringify(selector) + ').click()');
    }

    async type(selector, text) {
        await this.eval('(() => { const e = document.querySelector(' + JSON.stringify(selector) +
            '); e.focus(); e.value = ' + JSON.stringify(text) + '; e.dispatchEvent(new Event("input", {bubbles: true})); })()');
    }

    async setFiles(selector, files) {
        const { root } = await this.send('DOM.getDocument', { depth: 0 });
        const { nodeId } = await this.send('DOM.querySelector', { nodeId: root.nodeId, selector });
        await this.send('DOM.setFileInputFiles', { nodeId, files });
    }

    // Drags the files from outside the page onto the element's centre.
    async dropFiles(selector, files) {
        const box = await this.eval('(() => { const r = document.querySelector(' + JSON.stringify(selector) +
            ').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()');
        const data = { items: [], files, dragOperationsMask: 1 };
        for (const type of ['dragEnter', 'dragOver', 'drop'])
            await this.send('Input.dispatchDragEvent', { type, x: box[0], y: box[1], data });
    }

    async screenshot(file) {
        const { data } = await this.send('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true });
        fs.writeFileSync(file, Buffer.from(data, 'base64'));
    }
}

module.exports = { Browser, Page, tmp: os.tmpdir() };
