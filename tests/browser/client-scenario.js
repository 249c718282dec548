// One scenario of the browser client in headless Chromium against a running daemon.
// Usage: node client-scenario.js SCENARIO BASE_URL OUT_DIR [ARGUMENTS...]
// Prints one JSON object with what the page showed; screenshots go to OUT_DIR.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { Browser } = require('./cdp');

const [scenario, base, outDir, ...rest] = process.argv.slice(2);
const result = { scenario };

async function openClient(browser, width = 1280, height = 900) {
    const page = await browser.newPage(width, height);
    await page.goto(base + '/Pellandrimox/');
    await page.waitFor('!document.getElementById("login-form").hidden', 30000, 'the login form');
    // From here on the scenario has a page of the server: a browser lost before this
    // point did nothing yet, and the test may start the scenario again.
    result.opened = true;
    result.protocol = await page.eval('location.protocol');
    return page;
}

async function loginAnonymously(page) {
    await page.waitFor('!document.getElementById("anonymous").hidden', 10000, 'the anonymous button');
    await page.click('#anonymous');
    await page.waitFor('!document.getElementById("compose").hidden', 10000, 'the job form');
}

async function choose(page, kind) {
    await page.eval('(() => { const r = document.querySelector("input[name=kind][value=' + kind +
        ']"); r.checked = true; r.dispatchEvent(new Event("change", {bubbles: true})); })()');
}

async function setValue(page, selector, value) {
    await page.eval('(() => { const e = document.querySelector(' + JSON.stringify(selector) + '); ' +
        (typeof value === 'boolean' ? 'e.checked = ' + value : 'e.value = ' + JSON.stringify(value)) +
        '; e.dispatchEvent(new Event("change", {bubbles: true})); e.dispatchEvent(new Event("input", {bubbles: true})); })()');
}

// Starts the job and waits for its end; the page's texts go into the result.
async function runJob(page, during) {
    await page.click('#start');
    await page.waitFor('!document.getElementById("follow").hidden', 10000, 'the job part');
    if (during) await during();
    await page.waitFor('!document.getElementById("again").hidden', 240000, 'the end of the job');
    Object.assign(result, await page.eval(`({
        result: document.getElementById('result').textContent,
        resultClass: document.getElementById('result').className,
        failures: [...document.querySelectorAll('#failure-list li')].map((li) => li.textContent),
        uploadNow: document.getElementById('upload-bar').getAttribute('aria-valuenow'),
        uploadText: document.getElementById('upload-text').textContent,
        workNow: document.getElementById('work-bar').getAttribute('aria-valuenow'),
        workName: document.getElementById('work-name').textContent,
    })`));
}

// A page of another site that tries to open a session on the server.
function foreignSite(target) {
    const page = `<!DOCTYPE html><title>elsewhere</title><script>
        window.outcome = null;
        const ws = new WebSocket(${JSON.stringify(target.replace(/^http/, 'ws') + '/Pellandrimox/session')});
        ws.onopen = () => { window.outcome = 'open'; };
        ws.onclose = (e) => { window.outcome = window.outcome || 'refused ' + e.code; };
        </script>`;
    const server = http.createServer((req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(page);
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function main() {
    const browser = await Browser.launch();
    try {
        if (scenario === 'folder') {
            // rest: the folder, the volume name, a file to remove once it was picked
            const page = await openClient(browser);
            await loginAnonymously(page);
            await choose(page, 'data');
            await page.setFiles('#folder-input', [rest[0]]);
            await page.waitFor('document.querySelectorAll("#tree li").length > 0', 30000, 'the tree');
            if (rest[2]) fs.unlinkSync(rest[2]);
            result.sizeText = await page.eval('document.getElementById("size-text").textContent');
            await setValue(page, '#volume', rest[1]);
            await setValue(page, '#medium', 'CD-R');
            await setValue(page, '#verify', true);
            await runJob(page, async () => {
                await page.waitFor('document.getElementById("upload-text").textContent.includes("/s")', 60000, 'the upload rate');
                result.uploadShown = await page.eval('document.getElementById("upload-text").textContent');
            });
            await page.screenshot(path.join(outDir, 'client-burnt.png'));
        } else if (scenario === 'audio') {
            // rest: three WAV files; dropped in this order, then the last made the first
            const page = await openClient(browser);
            await loginAnonymously(page);
            await choose(page, 'audio');
            await page.dropFiles('#drop', rest.slice(0, 3));
            await page.waitFor('document.querySelectorAll("#tracks li").length === 3', 20000, 'three tracks');
            // By dragging: the third track onto the first.
            await page.eval(`(() => {
                const items = document.querySelectorAll('#tracks li');
                const dt = new DataTransfer();
                items[2].dispatchEvent(new DragEvent('dragstart', { dataTransfer: dt, bubbles: true }));
                items[0].dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
                items[0].dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
            })()`);
            // By keyboard: the (now) third track up one place, and back again.
            await page.eval('document.querySelectorAll("#tracks li")[2].querySelector("button").click()');
            await page.eval('document.querySelectorAll("#tracks li")[1].querySelectorAll("button")[1].click()');
            result.order = await page.eval('[...document.querySelectorAll("#tracks .track-name")].map((e) => e.firstChild.textContent.trim())');
            const titles = ['Erste Spur', 'Second Song', 'Third \u00e9t\u00e9'];
            for (let i = 0; i < 3; i++) {
                await page.type('#tracks li:nth-child(' + (i + 1) + ') input[data-field=title]', titles[i]);
                await page.type('#tracks li:nth-child(' + (i + 1) + ') input[data-field=performer]', 'Performer ' + (i + 1));
            }
            await page.type('#album-title', 'Browser Album');
            await page.type('#album-performer', 'The Page');
            await runJob(page);
        } else if (scenario === 'audiotags') {
            // rest: three tagged files; the title of the third typed over its tag
            const page = await openClient(browser);
            await loginAnonymously(page);
            await choose(page, 'audio');
            await page.dropFiles('#drop', rest.slice(0, 3));
            await page.waitFor('document.querySelectorAll("#tracks li").length === 3 && window.qvbClient.state.tracks.every((tr) => tr.tags)', 20000, 'three tracks and their tags')
                .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify(await page.eval('[document.getElementById("compose-error").textContent, document.querySelectorAll("#tracks li").length]')) + page.console.join('\n')); });
            const shown = () => page.eval(`({
                titles: [...document.querySelectorAll('#tracks input[data-field=title]')].map((e) => e.value),
                performers: [...document.querySelectorAll('#tracks input[data-field=performer]')].map((e) => e.value),
                album: document.getElementById('album-title').value,
                albumPerformer: document.getElementById('album-performer').value,
            })`);
            result.fromTags = await shown();
            await page.type('#tracks li:nth-child(3) input[data-field=title]', 'Typed Title');
            await runJob(page);
        } else if (scenario === 'iso') {
            // rest: the folder, the volume name
            await browser.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: outDir, eventsEnabled: true });
            const page = await openClient(browser);
            await loginAnonymously(page);
            await choose(page, 'iso');
            await page.setFiles('#folder-input', [rest[0]]);
            await page.waitFor('document.querySelectorAll("#tree li").length > 0', 30000, 'the tree');
            await setValue(page, '#volume', rest[1]);
            const done = browser.waitEvent('Browser.downloadProgress', (p) => p.state === 'completed' || p.state === 'canceled', null, 120000);
            const begun = browser.waitEvent('Browser.downloadWillBegin', () => true, null, 120000);
            await runJob(page);
            const will = await begun;
            const progress = await done;
            result.download = progress.state === 'completed' ? path.join(outDir, will.guid) : '';
            result.suggested = will.suggestedFilename;
        } else if (scenario === 'wrongmedium') {
            // rest: the folder; the drive holds a CD-RW, the page asks for a CD-R
            const page = await openClient(browser);
            await loginAnonymously(page);
            await page.setFiles('#folder-input', [rest[0]]);
            await page.waitFor('document.querySelectorAll("#tree li").length > 0', 30000, 'the tree');
            await setValue(page, '#medium', 'CD-R');
            await runJob(page, async () => {
                await page.waitFor('!document.getElementById("question").hidden', 120000, 'the medium question');
                result.question = await page.eval('document.getElementById("question-text").textContent');
                result.buttons = await page.eval('[...document.querySelectorAll("#question-buttons button")].map((b) => b.textContent)');
                result.focused = await page.eval('document.activeElement && document.activeElement.textContent');
                await page.screenshot(path.join(outDir, 'client-question.png'));
                await page.click('#question-buttons button');
            });
        } else if (scenario === 'cancel') {
            // rest: the folder; no medium comes
            const page = await openClient(browser);
            await loginAnonymously(page);
            await page.setFiles('#folder-input', [rest[0]]);
            await page.waitFor('document.querySelectorAll("#tree li").length > 0', 30000, 'the tree');
            await runJob(page, async () => {
                await page.waitFor('/insert a medium/i.test(document.getElementById("phase").textContent)', 120000, 'the reservation notice');
                result.notice = await page.eval('document.getElementById("phase").textContent');
                // The keyboard's way: Escape is the cancel button.
                await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
                await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
                await page.waitFor('/release the drive/.test(document.getElementById("phase").textContent)', 10000, 'the cancel note');
                result.cancelNote = await page.eval('document.getElementById("phase").textContent');
            });
        } else if (scenario === 'reload') {
            // rest: the folder; no medium comes, and the page is loaded again meanwhile
            const page = await openClient(browser);
            await loginAnonymously(page);
            await page.setFiles('#folder-input', [rest[0]]);
            await page.waitFor('document.querySelectorAll("#tree li").length > 0', 30000, 'the tree');
            // A click of the user's: a page asks before it is left only after one.
            await page.send('Runtime.evaluate', { expression: 'document.getElementById("start").click()', userGesture: true });
            await page.waitFor('/insert a medium/i.test(document.getElementById("phase").textContent)', 120000, 'the reservation notice');
            const dialog = browser.waitEvent('Page.javascriptDialogOpening', () => true, page.sessionId, 10000);
            const loaded = browser.waitEvent('Page.loadEventFired', () => true, page.sessionId, 30000);
            await page.eval('setTimeout(() => location.reload(), 0), true');
            result.dialog = (await dialog).type;
            await page.send('Page.handleJavaScriptDialog', { accept: true });
            await loaded;
            await page.waitFor('document.getElementById("left-job") && !/looking up/.test(document.getElementById("left-job").textContent)', 60000, 'the note on the job left');
            result.leftNote = await page.eval('document.getElementById("left-job").textContent');
            const status = JSON.parse(await new Promise((resolve, reject) => http.get(base + '/status.json', (res) => {
                let body = '';
                res.on('data', (c) => { body += c; });
                res.on('end', () => resolve(body));
            }).on('error', reject)));
            result.drives = status.drives.map((d) => d.state);
            result.owners = status.drives.map((d) => d.owner);
        } else if (scenario === 'idle') {
            // rest: a folder; the server ends idle sessions after a few seconds
            const page = await openClient(browser);
            await loginAnonymously(page);
            await page.setFiles('#folder-input', [rest[0]]);
            await page.waitFor('document.querySelectorAll("#tree li").length > 0', 30000, 'the tree');
            await page.waitFor('window.qvbClient.state.session.closed', 60000, 'the end of the idle session');
            result.idleText = await page.eval('document.getElementById("connection").textContent');
            result.composeShown = await page.eval('!document.getElementById("compose").hidden');
            await runJob(page);
        } else if (scenario === 'origin') {
            const server = await foreignSite(base);
            try {
                const page = await browser.newPage(800, 600);
                await page.goto('http://127.0.0.1:' + server.address().port + '/');
                await page.waitFor('window.outcome !== null', 20000, 'the foreign page\'s attempt');
                result.foreign = await page.eval('window.outcome');
                // The same server's own page, for comparison, opens its session.
                const own = await openClient(browser);
                result.own = await own.eval('document.getElementById("connection").textContent');
            } finally {
                server.close();
            }
        } else if (scenario === 'phone') {
            // rest: a folder; the page at phone width, German
            const page = await browser.newPage(390, 844);
            await page.send('Emulation.setLocaleOverride', { locale: 'de-DE' }).catch(() => {});
            await page.send('Network.enable');
            await page.send('Network.setExtraHTTPHeaders', { headers: { 'Accept-Language': 'de-DE, de;q=0.9' } });
            await page.goto(base + '/Pellandrimox/');
            await page.waitFor('!document.getElementById("login-form").hidden', 30000, 'the login form');
            result.opened = true;
            await loginAnonymously(page);
            await page.setFiles('#folder-input', [rest[0]]);
            await page.waitFor('document.querySelectorAll("#tree li").length > 0', 30000, 'the tree');
            Object.assign(result, await page.eval(`({
                scrollWidth: document.documentElement.scrollWidth,
                clientWidth: document.documentElement.clientWidth,
                heading: document.querySelector('h1').textContent,
                start: document.getElementById('start').textContent,
                bars: [...document.querySelectorAll('[role=progressbar]')].map((b) => b.hasAttribute('aria-valuenow') && !!b.getAttribute('aria-label')),
            })`));
            await page.screenshot(path.join(outDir, 'client-390.png'));
        } else {
            throw new Error('unknown scenario ' + scenario);
        }
    } catch (e) {
        result.error = String(e && e.stack || e);
    } finally {
        await browser.close();
    }
    printed = true;
    process.stdout.write(JSON.stringify(result) + '\n');
}

// A scenario whose last awaited promise can no longer settle (its browser gone, say)
// would let node end silently with status 0: it ends with its error instead.
let printed = false;
process.on('beforeExit', () => {
    if (printed) return;
    printed = true;
    // What went wrong before (a browser gone, say) is kept in front.
    result.error = (result.error ? result.error + '; then ' : '') +
        'the scenario stopped before its end (nothing left to wait for)';
    process.stdout.write(JSON.stringify(result) + '\n');
    process.exitCode = 1;
});

main();
