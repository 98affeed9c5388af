// The station page: follows /api/events (VornLive), draws the station from
// the scan it begins with and from /api/tree after every change, and says
// so when it has lost the server (and keeps trying to get it back).
'use strict';

(function () {
  const Station = window.VornStation;
  const Live = window.VornLive;
  const Faults = window.VornFaults;
  let shownAt = null;

  const $ = (id) => document.getElementById(id);

  function clock(date) {
    return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }

  function setLive(live) {
    document.body.classList.toggle('stale', !live);
    document.body.dataset.connection = live ? 'live' : 'stale';
    $('connection').textContent = live ? '\u25CF Live' : '\u26A0 Not live';
    $('stale-banner').hidden = live;
    showTitle();
    if (!live) {
      $('stale-text').textContent = shownAt
        ? 'The server cannot be reached. This is the state of ' + clock(shownAt) + '. Trying again\u2026'
        : 'The server cannot be reached. Trying again\u2026';
    }
  }

  // The tab's title says it too: a page among others, or minimised.
  let burning = null;
  let stationName = '';
  let looked = '';
  function showTitle() {
    const live = document.body.dataset.connection === 'live';
    document.title = (live ? '' : '\u26A0 Not live \u2013 ') + (looked ? '\u26A0 ' + looked + ' \u2013 ' : '') +
      (burning === null ? '' : burning + ' in burning mode \u2013 ') + (stationName || 'USB burning station');
  }

  // A label with data-one says the singular for 1 ("1 error").
  function setCount(id, value) {
    const e = $(id);
    e.textContent = String(value);
    const box = e.closest('.count');
    box.classList.toggle('zero', value === 0);
    const label = box.querySelector('.count-label');
    if (label && label.dataset.one) label.textContent = value === 1 ? label.dataset.one : label.dataset.many;
  }

  // "Could not look" outranks every count: the counts are only of what
  // the scan could see, and the burning count is not shown as good news.
  function showLook(doc) {
    const faults = Faults.of(doc);
    looked = faults.headline;
    document.body.classList.toggle('could-not-look', faults.couldNotLook);
    $('look').hidden = !faults.couldNotLook;
    $('look-text').textContent = faults.headline;
  }

  function show(doc) {
    showLook(doc);
    const counts = Station.summary(doc);
    setCount('burn-count', counts.burn);
    burning = counts.burn;
    showTitle();
    setCount('board-count', counts.board);
    setCount('unconfigured-count', counts.unconfigured);
    setCount('error-count', counts.error);
    // Ports that keep failing: counted where there are any.
    $('failing-count').textContent = String(counts.failing);
    $('failing-count').closest('.count').hidden = counts.failing === 0;
    // With a station file: its name and its layout, "22 of 24 slots".
    const station = Station.layout(doc);
    $('layout').hidden = !station;
    stationName = station ? station.name : '';
    showTitle();
    if (station) {
      $('station-name').textContent = station.name;
      $('layout-text').textContent = station.slots > 0
        ? station.burning + ' of ' + station.slots + ' slots burning'
          + (station.waiting > 0 ? ', ' + station.waiting + ' waiting' : '')
        : '';
      $('layout').classList.toggle('complete', station.complete && station.slots > 0);
    }
    $('station').replaceChildren(Station.render(doc));
    loadHistory();
    shownAt = new Date();
    $('updated').textContent = 'Updated ' + clock(shownAt);
    fit();
  }

  // The largest size at which the whole station fits the screen: a wall
  // display shows every port without scrolling, a small station in large
  // type. A narrow screen (a phone) scrolls instead.
  const MAX_SCALE = 1.6;
  const MIN_SCALE = 0.5;
  function fit() {
    const root = document.documentElement;
    const fits = () => root.scrollHeight <= window.innerHeight + 1 && root.scrollWidth <= window.innerWidth + 1;
    let scale = window.innerWidth < 700 ? 1 : MAX_SCALE;
    root.style.setProperty('--scale', String(scale));
    if (window.innerWidth < 700) return;
    while (scale > MIN_SCALE && !fits()) {
      scale = Math.round((scale - 0.05) * 100) / 100;
      root.style.setProperty('--scale', String(scale));
    }
  }

  // The history (usbscan --serve --history): each tile opens its port's
  // last day, and the page shows the boards per hour. A server without
  // one answers 404, and the page stops asking.
  let history = null;
  let historyServed = true;
  let historyAsked = 0;
  function hourText(hour) {
    const at = new Date(typeof hour === 'string' ? hour.replace('Z', ':00Z') : NaN);
    return isNaN(at) ? String(hour) : at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }
  function showHours() {
    const hours = history && Array.isArray(history.hours) ? history.hours.slice(-12) : [];
    const box = $('hours');
    box.hidden = hours.length === 0;
    box.replaceChildren(Object.assign(document.createElement('span'), { className: 'hours-title', textContent: 'Boards per hour' }));
    for (const h of hours) {
      const item = document.createElement('span');
      item.className = 'hour';
      item.dataset.arrived = String(h.arrived);
      item.textContent = hourText(h.hour) + ' \u2013 ' + h.arrived;
      box.append(item);
    }
  }
  // At most once a second; a change within that second is fetched at its
  // end, so the last one is never missed.
  let historyLater = null;
  function loadHistory() {
    if (!historyServed) return Promise.resolve();
    const wait = 1000 - (Date.now() - historyAsked);
    if (wait > 0) {
      if (!historyLater) historyLater = setTimeout(() => { historyLater = null; loadHistory(); }, wait);
      return Promise.resolve();
    }
    historyAsked = Date.now();
    return fetch('/api/history', { cache: 'no-store' }).then((r) => {
      if (r.status === 404) { historyServed = false; return null; }
      return r.ok ? r.json() : null;
    }).then((doc) => {
      if (!doc || typeof doc !== 'object') return;
      history = doc;
      showHours();
      // An open port's history follows, as the tiles do.
      if (!$('port-history').hidden && opened) openPort(opened.key, opened.label);
    }).catch(() => {});
  }
  let opened = null;
  function openPort(key, label) {
    opened = { key, label };
    const port = history && history.ports && typeof history.ports === 'object' ? history.ports[key] : null;
    $('port-history-title').textContent = (label ? label + ' \u2013 ' : '') + key;
    const changes = $('port-history-changes');
    changes.replaceChildren();
    if (!port || typeof port !== 'object') {
      $('port-history-figures').textContent = history ? 'No change at this port in the last day.' : 'No history is kept (--history).';
    } else {
      const s = Number.isInteger(port.burningSeconds) ? port.burningSeconds : 0;
      const burning = s >= 3600 ? Math.floor(s / 3600) + ' h ' + Math.floor(s / 60) % 60 + ' min'
        : s >= 60 ? Math.floor(s / 60) + ' min ' + s % 60 + ' s' : s + ' s';
      $('port-history-figures').textContent = 'Last day: ' + port.boards + ' boards, ' + burning +
        ' in burning mode, ' + port.faults + (port.faults === 1 ? ' fault' : ' faults');
      for (const c of Array.isArray(port.recent) ? port.recent : []) {
        const item = document.createElement('li');
        const at = new Date(c.time);
        item.textContent = (isNaN(at) ? String(c.time) : clock(at)) + '  ' + String(c.change) + '  ' + String(c.after) +
          (c.serial ? '  S/N ' + String(c.serial) : '') + (c.cause ? '  (' + String(c.cause) + ')' : '');
        changes.append(item);
      }
    }
    $('port-history').hidden = false;
  }
  $('station').addEventListener('click', (event) => {
    const tile = event.target.closest('.port');
    if (!tile || !tile.dataset.portKey) return;
    const label = tile.querySelector('.port-label');
    openPort(tile.dataset.portKey, label ? label.textContent : '');
  });
  // The file is written a moment after the change is shown: an open
  // port's history is asked for again every 2 s, the hours every minute.
  setInterval(() => { if (!$('port-history').hidden) loadHistory(); }, 2000);
  setInterval(loadHistory, 60000);
  $('port-history-close').addEventListener('click', () => { $('port-history').hidden = true; });
  document.addEventListener('keydown', (event) => { if (event.key === 'Escape') $('port-history').hidden = true; });

  window.addEventListener('resize', fit);
  // A "scan" event carries the station itself; any other says that
  // /api/tree has changed.
  Live.follow({
    documentUrl: '/api/tree', show, setLive,
    fromEvent: (message) => (message && message.change === 'scan' && message.scan ? message.scan : null),
  });
  $('stale-text').textContent = 'Connecting\u2026';
})();
