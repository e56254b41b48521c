// Drives the worker console in headless Chromium (Debian's /usr/bin/chromium) and checks what a
// person would see: the queue counts, a job's progress and its failed items, the workers and the
// history chart; then pauses a queue and runs an archived task through the page's buttons, with
// the answer of an earlier refresh held back until a newer view is shown (it must not replace it).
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

// One request of the page to be answered late: the next whose URL passes `matches`. The promise
// settles once it was answered (or given up by the page).
let heldBack = null;
function holdBack(matches, ms) {
  let settled;
  const answered = new Promise(resolve => { settled = resolve; });
  heldBack = {matches, ms, settled};
  const never = new Promise((_, reject) => setTimeout(
      () => reject(new Error('the request to hold back was never made or never answered')), ms + 10000));
  return Promise.race([answered, never]);
}

// The notice the page shows once an action was answered; it names the action and its target, so
// the notice of an earlier action cannot pass for it.
async function waitForNotice(page, text) {
  await page.waitForFunction(t => document.getElementById('notice').textContent === t, {}, text)
      .catch(async e => {
        const shown = await page.$eval('#notice', n => n.textContent);
        throw new Error(`${e.message}; the notice says "${shown}"`);
      });
}

async function nextFrames(page) {
  await page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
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
  await page.setRequestInterception(true);
  page.on('request', request => {
    // A request the page gave up meanwhile can no longer be continued; that is no failure.
    const go = () => request.continue().catch(() => {});
    const held = heldBack;
    if (!held || !held.matches(request.url())) return go();
    heldBack = null;
    setTimeout(go, held.ms);
    held.settled(new Promise(resolve => {
      const done = r => { if (r === request) resolve(); };
      page.on('requestfinished', done);
      page.on('requestfailed', done);
    }));
  });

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

  // The whole page in one viewport: a full-page capture beyond the viewport may leave the text of
  // its lower part unpainted.
  await step('screenshot', async () => {
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    await page.setViewport({width: 1500, height});
    await nextFrames(page);
    await page.screenshot({path: screenshot});
  });

  const task = expect.task;
  // The refresh after the pause asks for the pending tasks (the list shown so far); that answer
  // comes only after the archived list was asked for and shown, as a slow server may do it.
  let lateAnswer;
  await step(`queue ${task.queue} paused with its button`, async () => {
    lateAnswer = holdBack(u => u.includes('/api/tasks?') && u.includes('state=pending'), 1000);
    await clickOn(page, `tr[data-queue="${task.queue}"] button[data-action="pause"]`);
    await waitForNotice(page, `Pause queue ${task.queue}: done`);
    await page.waitForFunction(q => document.querySelector(`tr[data-queue="${q}"] .badge`)?.textContent === 'paused',
        {}, task.queue);
  });

  const button = `tr[data-task-id="${task.id}"] button[data-action="run"]`;
  await step(`archived tasks of ${task.queue} stay shown after a late answer for the pending ones`, async () => {
    await clickOn(page, `td[data-queue="${task.queue}"][data-state="archived"]`);
    await page.waitForSelector(button);
    await lateAnswer;
    await nextFrames(page);
    if (!await page.$(button)) throw new Error('the late answer replaced the archived tasks');
  });

  await step(`archived task ${task.id} run with its button`, async () => {
    await clickOn(page, button);
    await waitForNotice(page, `Run now task ${task.id}: done`);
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
