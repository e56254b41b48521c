// The worker console: reads the JSON API of the endpoint it was served from and refreshes itself.
// Everything shown is inserted as text, never as markup: task payloads and error texts are shown
// exactly as stored. The token, when given, lives in this tab's session storage and is sent as
// a header; the page sends no cookies.
'use strict';

const STATES = ['pending', 'scheduled', 'active', 'retry', 'archived', 'completed'];
const JOB_STATUS = {1: 'pending', 2: 'processing', 3: 'completed', 4: 'failed'};
// Which actions each task state allows (docs/queue-protocol.md, "By hand").
const ACTIONS = {
  pending: ['archive', 'delete'],
  scheduled: ['run', 'archive', 'delete'],
  retry: ['run', 'archive', 'delete'],
  archived: ['run', 'delete'],
  completed: ['delete'],
  active: ['cancel'],
};
const ACTION_LABEL = {run: 'Run now', archive: 'Archive', delete: 'Delete', cancel: 'Cancel'};
const REFRESH_MS = 5000;

const view = {
  queue: '', state: 'pending', taskPage: 1,
  kind: 'card', jobStatus: '0', jobSearch: '', jobPage: 1,
  job: null, list: 'failed', itemSearch: '', itemPage: 1,
};
let refreshTimer = null;
// Refreshes overlap (a click while the timer's refresh is on its way), and their answers may
// arrive in any order. Only the latest refresh draws and schedules the next one; the answers of
// an older one are dropped, so a stale answer never replaces a newer view.
let latestRefresh = 0;
let inFlight = null;  // AbortController of the latest refresh's requests

function $(id) { return document.getElementById(id); }

// el('td', {class: 'num', dataset: {queue: 'q'}}, 'text', childNode, ...)
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'onclick') node.addEventListener('click', value);
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function token() { return sessionStorage.getItem('tarven-token') || ''; }

function setStatus(text, isError) {
  const status = $('status');
  status.textContent = text;
  status.className = isError ? 'error' : '';
}

// A request the server turned away unserved (503 "busy" with Retry-After: every place was taken,
// which a refresh's burst of reads can do on a slow server) is sent once more after that delay.
async function fetchRetried(path, init) {
  const response = await fetch(path, init);
  const delay = Number(response.headers.get('Retry-After'));
  if (response.status !== 503 || !delay) return response;
  await new Promise((resolve, reject) => {
    const timer = setTimeout(resolve, delay * 1000);
    init.signal?.addEventListener('abort', () => { clearTimeout(timer); reject(init.signal.reason); }, {once: true});
  });
  return fetch(path, init);
}

async function api(path, body, signal) {
  const headers = {};
  if (token()) headers['X-Tarven-Token'] = token();
  const init = {headers, cache: 'no-store', signal};
  if (body !== undefined) {
    init.method = 'POST';
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetchRetried(path, init);
  const data = await response.json().catch(() => ({error: response.statusText}));
  if (!response.ok) {
    const error = new Error(data.error || response.statusText);
    error.status = response.status;
    throw error;
  }
  return data;
}

function when(ms) { return ms ? new Date(ms).toLocaleString() : ''; }

function since(ms) {
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  return s < 120 ? s + ' s' : Math.round(s / 60) + ' min';
}

function pager(container, page, size, total, go) {
  container.replaceChildren();
  const pages = Math.max(1, Math.ceil(total / size));
  container.append(
      el('button', {type: 'button', onclick: () => go(page - 1), ...(page <= 1 ? {disabled: ''} : {})}, '‹'),
      el('span', {}, `page ${page} of ${pages} (${total})`),
      el('button', {type: 'button', onclick: () => go(page + 1), ...(page >= pages ? {disabled: ''} : {})}, '›'));
}

function select(queue, state) {
  view.queue = queue;
  view.state = state;
  view.taskPage = 1;
  refresh();
}

function notice(text, isError) {
  const box = $('notice');
  box.textContent = text;
  box.className = isError ? 'error' : '';
}

async function act(path, body, question) {
  if (!window.confirm(question)) return;
  try {
    await api(path, body);
    notice(`${question.replace(/\?$/, '')}: done`);
  } catch (e) {
    notice(`${question.replace(/\?$/, '')}: ${e.message}`, true);
  }
  refresh();
}

function renderQueues(queues) {
  const body = $('queues').tBodies[0];
  body.replaceChildren();
  if (!view.queue && queues.length) view.queue = queues.some(q => q.queue === 'default') ? 'default' : queues[0].queue;
  for (const q of queues) {
    const row = el('tr', {dataset: {queue: q.queue}, ...(q.queue === view.queue ? {class: 'selected'} : {})},
        el('td', {}, q.queue));
    for (const state of STATES) {
      row.append(el('td', {class: 'num count', dataset: {queue: q.queue, state}, onclick: () => select(q.queue, state)}, q[state]));
    }
    row.append(el('td', {}, el('span', {class: 'badge ' + (q.paused ? 'paused' : 'running')}, q.paused ? 'paused' : 'running')));
    const verb = q.paused ? 'resume' : 'pause';
    row.append(el('td', {}, el('button', {type: 'button', class: 'action', dataset: {action: verb},
        onclick: () => act('/api/queues/' + verb, {queue: q.queue}, `${verb === 'pause' ? 'Pause' : 'Resume'} queue ${q.queue}?`)},
        verb === 'pause' ? 'Pause' : 'Resume')));
    body.append(row);
  }
  const chooser = $('task-queue');
  chooser.replaceChildren(...queues.map(q => el('option', {value: q.queue, ...(q.queue === view.queue ? {selected: ''} : {})}, q.queue)));
  $('task-states').replaceChildren(...STATES.map(state => el('button',
      {type: 'button', dataset: {state}, ...(state === view.state ? {class: 'selected'} : {}), onclick: () => select(view.queue, state)}, state)));
}

function taskTime(t) {
  const ms = t.state === 'archived' ? t.archived_at : t.state === 'completed' ? t.completed_at
      : t.state === 'active' ? t.started_at : (t.process_at || t.enqueued_at);
  return when(ms);
}

function renderTasks(data) {
  const body = $('tasks').tBodies[0];
  body.replaceChildren();
  if (!data.tasks.length) body.append(el('tr', {}, el('td', {colspan: 7, class: 'empty'}, `no ${data.state} tasks`)));
  for (const t of data.tasks) {
    const payload = t.payload.length > 300 ? t.payload.slice(0, 300) + '…' : t.payload;
    const buttons = (ACTIONS[t.state] || []).map(action => el('button', {type: 'button', class: 'action', dataset: {action},
        onclick: () => act('/api/tasks/' + action, {queue: t.queue, id: t.id}, `${ACTION_LABEL[action]} task ${t.id}?`)},
        ACTION_LABEL[action]));
    body.append(el('tr', {dataset: {taskId: t.id}},
        el('td', {}, el('code', {}, t.id)), el('td', {}, t.type),
        el('td', {}, el('pre', {title: t.payload}, payload)),
        el('td', {class: 'num'}, `${t.retried} / ${t.max_retry}`),
        el('td', {class: 'error-text'}, t.last_error), el('td', {}, taskTime(t)),
        el('td', {}, ...buttons)));
  }
  pager($('tasks-pager'), data.page, data.size, data.total, page => { view.taskPage = page; refresh(); });
}

function renderWorkers(servers) {
  const box = $('workers');
  box.replaceChildren();
  if (!servers.length) box.append(el('p', {class: 'empty'}, 'no worker is running'));
  for (const s of servers) {
    const busy = new Map(s.busy_slots.map(b => [b.slot, b]));
    const idle = [];
    for (let slot = 0; slot < s.concurrency; ++slot) if (!busy.has(slot)) idle.push(slot);
    const rows = s.busy_slots.map(b => el('tr', {dataset: {slot: b.slot}}, el('td', {class: 'num'}, b.slot),
        el('td', {}, b.queue), el('td', {}, b.type), el('td', {}, el('code', {}, b.id)), el('td', {}, since(b.started_at))));
    box.append(el('div', {class: 'worker', dataset: {server: s.id}},
        el('div', {class: 'meta'}, `${s.host} · pid ${s.pid} · ${s.status} · ${s.busy_slots.length} of ${s.concurrency} slots busy · started ${when(s.started_at)} · heartbeat ${since(s.heartbeat_at)} ago`),
        rows.length ? el('table', {}, el('thead', {}, el('tr', {}, ...['Slot', 'Queue', 'Type', 'Task', 'Running for'].map(h => el('th', {}, h)))),
            el('tbody', {}, ...rows)) : null,
        el('div', {class: 'meta'}, idle.length ? `idle slots: ${idle.join(', ')}` : 'no idle slot')));
  }
}

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (text !== undefined) node.textContent = text;
  return node;
}

// Bars per day, oldest on the left: processed in blue, failed (a part of processed) in red.
function renderHistory(data) {
  const totals = new Map();
  for (const days of Object.values(data.queues)) {
    for (const d of days) {
      const t = totals.get(d.day) || {processed: 0, failed: 0};
      t.processed += d.processed;
      t.failed += d.failed;
      totals.set(d.day, t);
    }
  }
  const days = [...totals.keys()].sort();
  const max = Math.max(1, ...days.map(d => totals.get(d).processed));
  const width = 720, height = 180, left = 40, bottom = 30, slot = (width - left) / Math.max(1, days.length);
  const chart = svg('svg', {viewBox: `0 0 ${width} ${height}`, width, height, role: 'img', 'aria-label': 'tasks per day'});
  const scale = v => (height - bottom) * v / max;
  chart.append(svg('text', {x: 0, y: 10}, String(max)), svg('text', {x: 0, y: height - bottom}, '0'));
  days.forEach((day, i) => {
    const t = totals.get(day);
    const x = left + i * slot + 2, w = Math.max(2, slot - 4);
    const bar = svg('rect', {x, y: height - bottom - scale(t.processed), width: w, height: scale(t.processed), fill: '#7aa7e8'});
    bar.append(svg('title', {}, `${day}: ${t.processed} processed, ${t.failed} failed`));
    chart.append(bar, svg('rect', {x, y: height - bottom - scale(t.failed), width: w, height: scale(t.failed), fill: '#e07a68'}),
        svg('text', {x, y: height - 10}, day.slice(5)));
  });
  const swatch = color => { const i = el('i'); i.style.background = color; return i; };
  const today = days.length ? totals.get(days[days.length - 1]) : {processed: 0, failed: 0};
  $('history').replaceChildren(chart, el('div', {class: 'legend'},
      el('span', {}, swatch('#7aa7e8'), 'processed'), el('span', {}, swatch('#e07a68'), 'failed'),
      el('span', {id: 'history-today'}, `today: ${today.processed} processed, ${today.failed} failed`)));
}

function progress(job) {
  const done = job.success_count + job.skip_count + job.fail_count;
  const total = job.total_count;
  const share = job.status === 3 ? 1 : total > 0 ? Math.min(1, done / total) : 0;
  const bar = el('div', {class: 'bar'});
  bar.style.width = (share * 100).toFixed(1) + '%';
  const label = job.status === 1 ? 'waiting' : `${done} / ${total}`;
  return el('div', {class: 'progress', dataset: {progress: label}}, bar, el('span', {class: 'label'}, label));
}

function renderJobs(data) {
  const body = $('jobs').tBodies[0];
  body.replaceChildren();
  if (!data.jobs.length) body.append(el('tr', {}, el('td', {colspan: 12, class: 'empty'}, 'no import jobs')));
  for (const j of data.jobs) {
    const open = () => { view.job = j.id; view.itemPage = 1; refresh(); };
    body.append(el('tr', {class: 'clickable' + (j.id === view.job ? ' selected' : ''), dataset: {jobId: j.id}, onclick: open},
        el('td', {class: 'num'}, j.id), el('td', {}, j.task_no), el('td', {}, j.file_name), el('td', {}, j.batch_no),
        el('td', {}, el('span', {class: 'badge s' + j.status}, JOB_STATUS[j.status] || j.status)),
        el('td', {}, progress(j)), el('td', {class: 'num'}, j.success_count),
        el('td', {class: 'num'}, j.skip_count), el('td', {class: 'num'}, j.fail_count),
        el('td', {}, when(j.started_at)), el('td', {}, when(j.completed_at)),
        el('td', {class: 'error-text'}, j.error_message)));
  }
  pager($('jobs-pager'), data.page, data.size, data.total, page => { view.jobPage = page; refresh(); });
}

function renderItems(data) {
  $('items-panel').hidden = false;
  $('items-title').textContent = `${view.kind === 'card' ? 'Card' : 'Device'} job ${view.job}: ${view.list} items`;
  $('items-key').textContent = view.kind === 'card' ? 'ICCID' : 'Device no';
  const body = $('items').tBodies[0];
  body.replaceChildren();
  if (!data.items.length) body.append(el('tr', {}, el('td', {colspan: 4, class: 'empty'}, 'no items')));
  for (const item of data.items) {
    body.append(el('tr', {dataset: {line: item.line}}, el('td', {class: 'num'}, item.line),
        el('td', {}, item.iccid), el('td', {}, item.msisdn), el('td', {}, item.reason)));
  }
  pager($('items-pager'), data.page, data.size, data.total, page => { view.itemPage = page; refresh(); });
}

function query(params) {
  return new URLSearchParams(params).toString();
}

async function refresh() {
  clearTimeout(refreshTimer);
  const generation = ++latestRefresh;
  if (inFlight) inFlight.abort();
  inFlight = new AbortController();
  const signal = inFlight.signal;
  const get = path => api(path, undefined, signal);
  // Draws the answer only while this is still the latest refresh.
  const draw = render => data => { if (generation === latestRefresh) render(data); };
  try {
    const queues = await get('/api/queues');
    draw(d => renderQueues(d.queues))(queues);
    const loads = [
      get('/api/servers').then(draw(d => renderWorkers(d.servers))),
      get('/api/history?days=14').then(draw(renderHistory)),
      get('/api/imports?' + query({kind: view.kind, status: view.jobStatus, q: view.jobSearch, page: view.jobPage})).then(draw(renderJobs)),
    ];
    if (view.queue) {
      loads.push(get('/api/tasks?' + query({queue: view.queue, state: view.state, page: view.taskPage})).then(draw(renderTasks)));
    }
    if (view.job) {
      loads.push(get('/api/imports/items?' + query({kind: view.kind, id: view.job, list: view.list, q: view.itemSearch, page: view.itemPage})).then(draw(renderItems)));
    }
    await Promise.all(loads);
    draw(() => setStatus('updated ' + new Date().toLocaleTimeString()))();
  } catch (e) {
    draw(() => setStatus(e.status === 401 || e.status === 403 ? `access refused: ${e.message} (enter the token)` : `cannot load: ${e.message}`, true))();
  }
  if (generation === latestRefresh && $('auto-refresh').checked) refreshTimer = setTimeout(refresh, REFRESH_MS);
}

function tabs(containerId, key, stateKey, reset) {
  $(containerId).addEventListener('click', event => {
    const button = event.target.closest('button');
    if (!button) return;
    for (const b of $(containerId).querySelectorAll('button')) b.classList.toggle('selected', b === button);
    view[stateKey] = button.dataset[key];
    reset();
    refresh();
  });
}

function debounce(fn, ms) {
  let timer = null;
  return (...args) => { clearTimeout(timer); timer = setTimeout(() => fn(...args), ms); };
}

document.addEventListener('DOMContentLoaded', () => {
  $('token').value = token();
  $('token-form').addEventListener('submit', event => {
    event.preventDefault();
    sessionStorage.setItem('tarven-token', $('token').value.trim());
    notice('token set');
    refresh();
  });
  $('token-forget').addEventListener('click', () => {
    sessionStorage.removeItem('tarven-token');
    $('token').value = '';
    refresh();
  });
  $('auto-refresh').addEventListener('change', refresh);
  $('task-queue').addEventListener('change', event => select(event.target.value, view.state));
  tabs('job-kinds', 'kind', 'kind', () => { view.jobPage = 1; view.job = null; $('items-panel').hidden = true; });
  tabs('item-lists', 'list', 'list', () => { view.itemPage = 1; });
  $('job-status').addEventListener('change', event => { view.jobStatus = event.target.value; view.jobPage = 1; refresh(); });
  $('job-search').addEventListener('input', debounce(event => { view.jobSearch = event.target.value; view.jobPage = 1; refresh(); }, 300));
  $('item-search').addEventListener('input', debounce(event => { view.itemSearch = event.target.value; view.itemPage = 1; refresh(); }, 300));
  document.addEventListener('visibilitychange', () => { if (!document.hidden) refresh(); });
  refresh();
});
