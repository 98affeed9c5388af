// The line page: every station of the broker as a tile of one grid,
// problems first, drawn from /api/stations each time /api/events says
// that something changed (VornLive). A tile opens that station one level
// down (#station/NAME), its hubs drawn by VornStation.render as on its own
// page, with a way back.
'use strict';

(function () {
  const Station = window.VornStation;
  const Live = window.VornLive;
  const Faults = window.VornFaults;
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

  // A label with data-one says the singular for 1 ("1 error").
  function setCount(id, value) {
    const e = $(id);
    e.textContent = String(value);
    const box = e.closest('.count');
    box.classList.toggle('zero', value === 0);
    const label = box.querySelector('.count-label');
    if (label && label.dataset.one) label.textContent = value === 1 ? label.dataset.one : label.dataset.many;
  }

  function stateText(station) {
    if (station.state === 'online') return '\u25CF Online';
    if (station.state !== 'offline') {
      return station.expected === true && !station.tree ? '? Expected: never heard' : '? Unknown: no status heard';
    }
    const since = when(station.since);
    return '\u2716 Offline ' + (since ? 'since ' + clock(since) : '(since before this view started)');
  }

  function stateOf(station) {
    return station.state === 'online' || station.state === 'offline' ? station.state : 'unknown';
  }

  // A station as a tile of the line's grid (full: false), or as its own
  // page one level down, its hubs drawn as on the station's dashboard.
  function panel(station, counts, full) {
    const state = stateOf(station);
    const section = element(full ? 'section' : 'a', 'station-panel ' + state + (full ? ' station-page' : ' tile'));
    section.dataset.station = station.name;
    section.dataset.state = state;
    if (!full) section.href = '#station/' + encodeURIComponent(station.name);
    const head = element('header', 'station-head');
    head.append(element('h2', 'station-name', station.name), element('span', 'station-state', stateText(station)));
    // A station with a station file: its own name for itself, its layout.
    const layout = station.tree && typeof station.tree === 'object' ? Station.layout(station.tree) : null;
    if (layout && (layout.name || layout.slots > 0)) {
      const slots = layout.slots > 0 ? layout.burning + ' of ' + layout.slots + ' slots burning' : '';
      head.append(element('span', 'station-layout' + (layout.complete ? ' complete' : ''),
                          layout.name && slots ? layout.name + ': ' + slots : layout.name || slots));
    }
    const list = element('div', 'station-counts');
    if (counts) {
      for (const [kind, one, many] of [['burn', 'in burning mode', 'in burning mode'],
                                       ['board', 'not in burning mode', 'not in burning mode'],
                                       ['unconfigured', 'not configured', 'not configured'],
                                       ['error', 'error', 'errors']]) {
        const item = element('span', kind + (counts[kind] === 0 ? ' zero' : ''),
          counts[kind] + ' ' + (counts[kind] === 1 ? one : many));
        item.dataset.count = kind;
        list.append(item);
      }
      const hubs = element('span', 'zero', counts.hubs + (counts.hubs === 1 ? ' hub' : ' hubs'));
      hubs.dataset.count = 'hubs';
      list.append(hubs);
    }
    // A station that could not look says so before its counts, and its
    // burning count is not drawn as good news.
    const faults = station.tree && typeof station.tree === 'object' ? Faults.of(station.tree) : null;
    if (faults && faults.couldNotLook) {
      section.classList.add('could-not-look');
      list.prepend(element('span', 'station-look', '\u26A0 ' + faults.headline));
    }
    // Two processes publish under this one name: what the panel shows is
    // one of them at a time, so it is a fault, with who they are.
    if (station.duplicate === true) {
      section.classList.add('duplicate');
      const who = Array.isArray(station.instances) ? station.instances.filter((w) => typeof w === 'string') : [];
      list.prepend(element('span', 'station-look station-duplicate', '\u2716 ' + Math.max(2, who.length) +
        ' stations publish as this name' + (who.length ? ': ' + who.join(', ') : '')));
    }
    head.append(list);
    const heard = when(station.since);
    if (heard && state === 'online') head.append(element('span', 'station-heard', 'online since ' + clock(heard)));
    section.append(head);
    if (state === 'offline') {
      section.append(element('p', 'station-note', station.tree
        ? (full ? 'Last known state, from before it went away:' : 'Last known state') : 'Nothing known of its hubs.'));
    } else if (state === 'unknown' && station.tree) {
      section.append(element('p', 'station-note', 'Last known state; not known to be live'));
    }
    if (station.tree && full) section.append(Station.render(station.tree));
    else if (!station.tree && state !== 'offline' && typeof station.note !== 'string') {
      section.append(element('p', 'station-note', 'No scan published yet.'));
    }
    // Why the server did not take what the station sent last.
    if (typeof station.note === 'string') section.append(element('p', 'station-note refused', station.note));
    return section;
  }

  // Problems first: offline, unknown, a shared name, could not look,
  // errors, boards not burning or not configured; then by name.
  function rank(station, drawn, counts) {
    const state = stateOf(station);
    if (state === 'offline') return 0;
    if (state === 'unknown') return 1;
    if (drawn.classList.contains('duplicate')) return 2;
    if (drawn.classList.contains('could-not-look')) return 3;
    if (!counts) return 4;
    if (counts.error > 0) return 4;
    if (counts.board > 0 || counts.unconfigured > 0) return 5;
    return 6;
  }

  let lastDoc = null;

  // The station asked for by the address (#station/NAME), or null.
  function chosen() {
    const match = /^#station\/(.*)$/.exec(location.hash);
    if (!match) return null;
    try {
      return decodeURIComponent(match[1]);
    } catch (e) {
      return null;
    }
  }

  function show(doc) {
    lastDoc = doc;
    const stations = Array.isArray(doc.stations) ? doc.stations : [];
    brokerLost = !(doc.broker && doc.broker.connected);
    const total = { burn: 0, board: 0, unconfigured: 0, error: 0 };
    let offline = 0;
    let online = 0;
    const blind = [];
    const shared = [];
    const errorsAt = [];
    const tiles = [];
    const wanted = chosen();
    let page = null;
    for (const station of stations) {
      if (!station || typeof station.name !== 'string') continue;
      // Any client of the broker can publish a tree: one that cannot be
      // drawn is said so in its own tile, and the line is drawn on.
      let counts = null;
      let drawn;
      try {
        counts = station.tree && typeof station.tree === 'object' ? Station.summary(station.tree) : null;
        drawn = panel(station, counts, false);
        // Drawn whole even for the grid: a tree that cannot be drawn says
        // so on its tile, not only once it is opened.
        const full = panel(station, counts, true);
        if (station.name === wanted) page = full;
      } catch (e) {
        counts = null;
        drawn = panel(Object.assign({}, station, { tree: null }), null, false);
        drawn.append(element('p', 'station-note', 'Its published tree cannot be shown.'));
        if (station.name === wanted) page = drawn.cloneNode(true);
      }
      // The line's totals are those of the stations known to be online.
      if (station.state === 'offline') offline++;
      else if (station.state === 'online') {
        online++;
        if (counts) for (const kind of Object.keys(total)) total[kind] += counts[kind];
        if (counts && counts.error > 0) errorsAt.push(station.name);
      }
      if (drawn.classList.contains('could-not-look')) blind.push(station.name);
      if (drawn.classList.contains('duplicate')) shared.push(station.name);
      tiles.push({ rank: rank(station, drawn, counts), name: station.name, drawn });
    }
    tiles.sort((a, b) => a.rank - b.rank || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    const grid = element('div', 'stations');
    for (const tile of tiles) grid.append(tile.drawn);
    if (doc.full && typeof doc.full === 'object') {
      grid.prepend(element('p', 'line-full', 'The line view shows ' + Number(doc.full.stations) +
        ' stations at most, and it is full: ' + Number(doc.full.turnedAway) +
        ' messages of other stations were not taken, and those stations are not shown.'));
    }
    if (stations.length === 0) {
      grid.append(element('p', 'no-stations', 'No station has published to ' +
        (doc.broker && typeof doc.broker.url === 'string' ? doc.broker.url : 'the broker') + ' yet.'));
    }
    setCount('burn-count', total.burn);
    setCount('board-count', total.board);
    setCount('unconfigured-count', total.unconfigured);
    setCount('error-count', total.error);
    setCount('offline-count', offline);
    $('stations-online').textContent = online + ' of ' + stations.length +
      (stations.length === 1 ? ' station online' : ' stations online');
    $('errors-at').textContent = errorsAt.length ? 'errors at ' + errorsAt.join(', ') : '';
    if (wanted !== null) {
      // One level down: that station, and the way back to the line.
      const view = element('div', 'station-view');
      const back = element('a', 'back', '\u2190 The line');
      back.href = '#';
      view.append(back, page || element('p', 'no-stations', 'No station ' + wanted + ' on this line.'));
      $('line').replaceChildren(view);
    } else {
      $('line').replaceChildren(grid);
    }
    const look = [
      shared.length ? 'One name, more than one station: ' + shared.join(', ') : '',
      blind.length ? 'Could not look everywhere at ' + blind.length +
        (blind.length === 1 ? ' station: ' : ' stations: ') + blind.join(', ') : '',
    ].filter((t) => t).join('; ');
    document.body.classList.toggle('could-not-look', blind.length > 0);
    $('look').hidden = look === '';
    $('look-text').textContent = look;
    headline = (look ? '\u26A0 ' + look + ' \u2013 ' : '') + total.burn + ' in burning mode' +
      (offline ? ', ' + offline + ' offline' : '') + ' \u2013 ';
    showTitle();
    shownAt = new Date();
    $('updated').textContent = 'Updated ' + clock(shownAt);
  }

  window.addEventListener('hashchange', () => { if (lastDoc) show(lastDoc); });
  Live.follow({ documentUrl: '/api/stations', show, setLive });
  $('stale-text').textContent = 'Connecting\u2026';
})();
