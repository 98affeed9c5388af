// The line page: every station of the broker as a panel, drawn from
// /api/stations each time /api/events says that something changed
// (VornLive). A station's hubs are drawn by VornStation.render, as on its
// own page.
'use strict';

(function () {
  const Station = window.VornStation;
  const Live = window.VornLive;
  let shownAt = null;
  let brokerLost = false;

  const $ = (id) => document.getElementById(id);

  function clock(date) {
    return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }

  function when(text) {
    const date = typeof text === 'string' ? new Date(text) : null;
    return date && !isNaN(date) ? date : null;
  }

  function element(tag, className, content) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (content !== undefined && content !== '') e.textContent = content;
    return e;
  }

  // Live: the page hears the server, and the server hears the broker.
  function setLive(serverLive) {
    const live = serverLive && !brokerLost;
    document.body.classList.toggle('stale', !live);
    document.body.dataset.connection = live ? 'live' : 'stale';
    $('connection').textContent = live ? '\u25CF Live' : '\u26A0 Not live';
    $('stale-banner').hidden = live;
    showTitle();
    if (live) return;
    const as = shownAt ? ' This is the state of ' + clock(shownAt) + '.' : '';
    $('stale-text').textContent = (serverLive ? 'The line view has lost its MQTT broker.'
      : 'The server cannot be reached.') + as + ' Trying again\u2026';
  }

  // The tab's title says it too: what is burning, what is offline.
  let headline = '';
  function showTitle() {
    const live = document.body.dataset.connection === 'live';
    document.title = (live ? '' : '\u26A0 Not live \u2013 ') + headline + 'USB burning line';
  }

  function setCount(id, value) {
    const e = $(id);
    e.textContent = String(value);
    e.closest('.count').classList.toggle('zero', value === 0);
  }

  function stateText(station) {
    if (station.state === 'online') return '\u25CF Online';
    if (station.state !== 'offline') return '? No status';
    const since = when(station.since);
    return '\u2716 Offline ' + (since ? 'since ' + clock(since) : '(since before this view started)');
  }

  function panel(station, counts) {
    const state = station.state === 'online' || station.state === 'offline' ? station.state : 'unknown';
    const section = element('section', 'station-panel ' + state);
    section.dataset.station = station.name;
    section.dataset.state = state;
    const head = element('header', 'station-head');
    head.append(element('h2', 'station-name', station.name), element('span', 'station-state', stateText(station)));
    const list = element('div', 'station-counts');
    if (counts) {
      for (const [kind, word] of [['burn', 'in burning mode'], ['board', 'not in burning mode'],
                                  ['unconfigured', 'not configured'], ['error', 'errors']]) {
        const item = element('span', kind + (counts[kind] === 0 ? ' zero' : ''), counts[kind] + ' ' + word);
        item.dataset.count = kind;
        list.append(item);
      }
      list.append(element('span', 'zero', counts.hubs + (counts.hubs === 1 ? ' hub' : ' hubs')));
    }
    head.append(list);
    section.append(head);
    if (state === 'offline') {
      section.append(element('p', 'station-note', station.tree
        ? 'Last known state, from before it went away:' : 'Nothing known of its hubs.'));
    }
    if (station.tree) section.append(Station.render(station.tree));
    else if (state !== 'offline' && typeof station.note !== 'string') {
      section.append(element('p', 'station-note', 'No scan published yet.'));
    }
    // Why the server did not take what the station sent last.
    if (typeof station.note === 'string') section.append(element('p', 'station-note refused', station.note));
    return section;
  }

  function show(doc) {
    const stations = Array.isArray(doc.stations) ? doc.stations : [];
    brokerLost = !(doc.broker && doc.broker.connected);
    const total = { burn: 0, board: 0, unconfigured: 0, error: 0 };
    let offline = 0;
    let online = 0;
    const panels = element('div', 'stations');
    for (const station of stations) {
      if (!station || typeof station.name !== 'string') continue;
      // Any client of the broker can publish a tree: one that cannot be
      // drawn is said so in its own panel, and the line is drawn on.
      let counts = null;
      let drawn;
      try {
        counts = station.tree && typeof station.tree === 'object' ? Station.summary(station.tree) : null;
        drawn = panel(station, counts);
      } catch (e) {
        counts = null;
        drawn = panel(Object.assign({}, station, { tree: null }), null);
        drawn.append(element('p', 'station-note', 'Its published tree cannot be shown.'));
      }
      // The line's totals are those of the stations known to be online.
      if (station.state === 'offline') offline++;
      else if (station.state === 'online') {
        online++;
        if (counts) for (const kind of Object.keys(total)) total[kind] += counts[kind];
      }
      panels.append(drawn);
    }
    if (doc.full && typeof doc.full === 'object') {
      panels.prepend(element('p', 'line-full', 'The line view shows ' + Number(doc.full.stations) +
        ' stations at most, and it is full: ' + Number(doc.full.turnedAway) +
        ' messages of other stations were not taken, and those stations are not shown.'));
    }
    if (stations.length === 0) {
      panels.append(element('p', 'no-stations', 'No station has published to ' +
        (doc.broker && typeof doc.broker.url === 'string' ? doc.broker.url : 'the broker') + ' yet.'));
    }
    setCount('burn-count', total.burn);
    setCount('board-count', total.board);
    setCount('unconfigured-count', total.unconfigured);
    setCount('error-count', total.error);
    setCount('offline-count', offline);
    $('stations-online').textContent = online + ' of ' + stations.length + ' stations online';
    $('line').replaceChildren(panels);
    headline = total.burn + ' in burning mode' + (offline ? ', ' + offline + ' offline' : '') + ' \u2013 ';
    showTitle();
    shownAt = new Date();
    $('updated').textContent = 'Updated ' + clock(shownAt);
  }

  Live.follow({ documentUrl: '/api/stations', show, setLive });
  $('stale-text').textContent = 'Connecting\u2026';
})();
