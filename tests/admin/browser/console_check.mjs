// Drives the worker console in headless Chromium (Debian's /usr/bin/chromium) and checks what a
// person would see: the queue counts, a job's progress and its failed items, the workers and the
// history chart; then pauses a queue and runs an archived task through the page's buttons.
//
// Input (environment): CONSOLE_URL, CONSOLE_TOKEN, CONSOLE_EXPECT (JSON, see console_browser_test.cpp),
// CONSOLE_SCREENSHOT (PNG path), CHROMIUM (default /usr/bin/chromium). Exit status 0 when every
// check passed; otherwise the failed check is printed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const url = process.env.CONSOLE_URL;
const token = process.env.CONSOLE_TOKEN;
const expect = JSON.parse(process.env.CONSOLE_EXPECT);
const screenshot = process.env.CONSOLE_SCREENSHOT;

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarven-chromium-'));
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  userDataDir,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

// The page redraws its tables whenever fresh data arrives (after the token is entered, after each
// action), so a row found by one call may be replaced before a second call clicks it. Finding and
// clicking happen in one task inside the page instead.
async function clickOn(page, selector) {
  await page.waitForSelector(selector);
  await page.waitForFunction(sel => {
    const element = document.querySelector(sel);
    if (!element) return false;
    element.click();
    return true;
  }, {}, selector);
}

async function step(name, action) {
  try {
    await action();
    console.log(`ok: ${name}`);
  } catch (e) {
    throw new Error(`${name}: ${e.message}`);
  }
}

let failed = false;
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  await page.setViewport({width: 1500, height: 1100});
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  page.on('console', m => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('dialog', dialog => dialog.accept());

  await step('page loads', async () => {
    await page.goto(url, {waitUntil: 'domcontentloaded'});
    // The data is final before the browser starts: no timed refresh may replace a row between
    // finding and clicking it. Every action still refreshes the page by itself.
    await page.click('#auto-refresh');
    await page.type('#token', token);
    await page.click('#token-form button[type=submit]');
  });

  for (const c of expect.counts) {
    await step(`queue ${c.queue} shows ${c.value} ${c.state}`, () => page.waitForFunction(
        (q, s, v) => document.querySelector(`td[data-queue="${q}"][data-state="${s}"]`)?.textContent === v,
        {}, c.queue, c.state, String(c.value)));
  }

  const job = expect.job;
  await step(`job ${job.id} shows progress ${job.progress}`, () => page.waitForFunction(
      (id, p) => document.querySelector(`tr[data-job-id="${id}"] .progress`)?.dataset.progress === p,
      {}, String(job.id), job.progress));

  await step(`job ${job.id} lists ${job.failed.length} failed items`, async () => {
    await clickOn(page, `tr[data-job-id="${job.id}"]`);
    await page.waitForFunction(
        lines => JSON.stringify([...document.querySelectorAll('#items tbody tr[data-line]')].map(r => r.dataset.line)) === lines,
        {}, JSON.stringify(job.failed));
  });

  await step(`searching items for "${job.search}" leaves lines ${job.found}`, async () => {
    await page.type('#item-search', job.search);
    await page.waitForFunction(
        lines => JSON.stringify([...document.querySelectorAll('#items tbody tr[data-line]')].map(r => r.dataset.line)) === lines,
        {}, JSON.stringify(job.found));
  });

  await step('workers and history are shown', async () => {
    await page.waitForSelector('#workers .worker');
    await page.waitForFunction(n => {
      const today = document.getElementById('history-today')?.textContent || '';
      const m = today.match(/today: (\d+) processed/);
      return m && Number(m[1]) >= n && document.querySelectorAll('#history svg rect').length > 0;
    }, {}, expect.processed_today_at_least);
  });

  await step('screenshot', () => page.screenshot({path: screenshot, fullPage: true}));

  const task = expect.task;
  await step(`queue ${task.queue} paused with its button`, async () => {
    await clickOn(page, `tr[data-queue="${task.queue}"] button[data-action="pause"]`);
    await page.waitForFunction(q => document.querySelector(`tr[data-queue="${q}"] .badge`)?.textContent === 'paused',
        {}, task.queue);
  });

  await step(`archived task ${task.id} run with its button`, async () => {
    await clickOn(page, `td[data-queue="${task.queue}"][data-state="archived"]`);
    const button = `tr[data-task-id="${task.id}"] button[data-action="run"]`;
    await clickOn(page, button);
    await page.waitForFunction(() => document.getElementById('notice').textContent.endsWith(': done'));
    await page.waitForFunction(q => document.querySelector(`td[data-queue="${q}"][data-state="pending"]`)?.textContent === '1',
        {}, task.queue);
  });

  if (errors.length) throw new Error('errors on the page: ' + errors.join('; '));
} catch (e) {
  console.error(`failed: ${e.message}`);
  failed = true;
} finally {
  await browser.close();
  fs.rmSync(userDataDir, {recursive: true, force: true});
}
process.exit(failed ? 1 : 0);
