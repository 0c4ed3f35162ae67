// Opens a page in headless Chromium, waits until the WASI runtime shows the program's exit
// status, and prints what the page shows as JSON: {isolated, output, stderr, status, exitCode}.
// Usage: node drive-page.mjs <url> [chromium executable]
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';

const [url, given] = process.argv.slice(2);
const executablePath = given || process.env.CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
// Without the background-networking switches Chromium keeps trying to reach the network,
// which a closed machine refuses. Playwright itself adds --no-sandbox.
const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
});
try {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(String(error)));
    await page.goto(url);
    await page.waitForSelector('#status[data-done="true"]', { timeout: 30000 });
    const result = await page.evaluate(() => ({
        isolated: globalThis.crossOriginIsolated,
        output: document.getElementById('output').textContent,
        stderr: [...document.querySelectorAll('#output .stderr')].map((span) => span.textContent).join(''),
        status: document.getElementById('status').textContent,
        exitCode: document.getElementById('status').dataset.exitCode ?? null,
    }));
    result.problems = problems;
    console.log(JSON.stringify(result));
} finally {
    await browser.close();
}
