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
  let looked = '';
  function showTitle() {
    const live = document.body.dataset.connection === 'live';
    document.title = (live ? '' : '\u26A0 Not live \u2013 ') + (looked ? '\u26A0 ' + looked + ' \u2013 ' : '') +
      (burning === null ? '' : burning + ' in burning mode \u2013 ') + 'USB burning station';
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
    $('station').replaceChildren(Station.render(doc));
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

  window.addEventListener('resize', fit);
  // A "scan" event carries the station itself; any other says that
  // /api/tree has changed.
  Live.follow({
    documentUrl: '/api/tree', show, setLive,
    fromEvent: (message) => (message && message.change === 'scan' && message.scan ? message.scan : null),
  });
  $('stale-text').textContent = 'Connecting\u2026';
})();
