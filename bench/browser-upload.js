// The upload of the browser client in headless Chromium, for bench/browser.bench:
// picks the folder, starts a data disc and prints the milliseconds from the start
// button to the end of the upload (the page then waits for a drive).
// Usage: node browser-upload.js BASE_URL FOLDER
'use strict';

const path = require('path');
const { Browser } = require(path.join(__dirname, '..', 'tests', 'browser', 'cdp'));

async function main() {
    const [base, folder] = process.argv.slice(2);
    const browser = await Browser.launch();
    try {
        const page = await browser.newPage(1280, 900);
        await page.goto(base + '/Pellandrimox/');
        await page.waitFor('!document.getElementById("anonymous").hidden', 30000, 'the anonymous button');
        await page.click('#anonymous');
        await page.waitFor('!document.getElementById("compose").hidden', 10000, 'the job form');
        await page.setFiles('#folder-input', [folder]);
        await page.waitFor('document.querySelectorAll("#tree li").length > 0', 30000, 'the tree');
        // Started and timed inside the page, so that the driver's polling does not count.
        await page.eval(`(() => {
            window.benchStart = performance.now();
            window.benchEnd = 0;
            const watch = () => {
                if (window.qvbClient.state.inJob) window.benchEnd = performance.now();
                else setTimeout(watch, 1);
            };
            watch();
            document.getElementById('start').click();
        })()`);
        await page.waitFor('window.benchEnd > 0 || document.getElementById("result").textContent', 600000, 'the end of the upload');
        const ms = await page.eval('window.benchEnd ? window.benchEnd - window.benchStart : -1');
        if (ms < 0) throw new Error(await page.eval('document.getElementById("result").textContent'));
        process.stdout.write(Math.round(ms * 1e6) + '\n');
    } finally {
        await browser.close();
    }
}

main().catch((e) => {
    process.stderr.write(String(e.stack || e) + '\n');
    process.exit(1);
});
