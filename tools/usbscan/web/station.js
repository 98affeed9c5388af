// One station's hubs and ports as cards, drawn from the document that
// /api/tree serves (the same as `usbscan --json`). Nothing here knows
// where the document came from: a page of many stations draws each of
// them with VornStation.render.
//
// Every text a device reports (product, manufacturer, serial, names) goes
// into the page as text (textContent), never as markup.
'use strict';

(function (global) {
  function hex4(value) {
    return (value >>> 0).toString(16).toUpperCase().padStart(4, '0').slice(-4);
  }

  function ids(node) {
    return Number.isInteger(node.vendorId) && Number.isInteger(node.productId)
      ? hex4(node.vendorId) + ':' + hex4(node.productId) : '';
  }

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  // The device's name as a person reads it: its product, with its maker
  // where the product does not say it already.
  function deviceName(node) {
    const product = text(node.product);
    const maker = text(node.manufacturer);
    if (!product) return maker;
    if (!maker || product.startsWith(maker)) return product;
    return maker + ' ' + product;
  }

  function causeText(node) {
    return node.cause && typeof node.cause.text === 'string' ? node.cause.text : '';
  }

  // What a port holds, for a person: a kind (its colour and shape), the
  // state in words, a mark that says the same without colour, and a line
  // of detail. The document's state says what the port holds, in the
  // tree's words; the page draws it and works out none of it.
  function portState(node) {
    // A slot of the station file's layout without its board.
    if (node.waiting === true && node.state === 'empty') {
      return { kind: 'waiting', word: 'Waiting', mark: '\u25CC', detail: '' };
    }
    switch (node.state) {
      case 'burning':
        return { kind: 'burn', word: 'Burning mode', mark: '\u25CF', detail: deviceName(node) };
      case 'empty':
        return { kind: 'empty', word: 'Empty', mark: '\u25CB', detail: '' };
      case 'hub':
        return { kind: 'hub', word: 'Hub ' + node.hubNumber, mark: '\u25C6',
                 detail: causeText(node) || deviceName(node) || 'see its card' };
      case 'notBurning':
        return { kind: 'board', word: 'Not in burning mode', mark: '\u25B2', detail: deviceName(node) };
      case 'device':
        return { kind: 'other', word: 'Other device', mark: '\u25A0', detail: deviceName(node) || causeText(node) };
      case 'notConfigured':
        return { kind: 'unconfigured', word: 'Not configured', mark: '\u25D0', detail: causeText(node) };
      case 'error':
        return { kind: 'error', word: 'Error', mark: '\u2716', detail: causeText(node) || 'unknown' };
      default:
        return { kind: 'error', word: 'Unclassified', mark: '?', detail: causeText(node) || 'unknown' };
    }
  }

  function element(tag, className, content) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (content !== undefined && content !== '') e.textContent = content;
    return e;
  }

  // The objects of a list, and nothing else: the line page draws trees
  // that any client of the broker may have published.
  function nodes(list) {
    return Array.isArray(list) ? list.filter((n) => n !== null && typeof n === 'object' && !Array.isArray(n)) : [];
  }

  function isHub(node) {
    return node.type === 'USB_TYPE_ROOT_HUB' || node.type === 'USB_TYPE_HUB';
  }

  // Every hub of the tree, depth first, root hubs with their controller.
  function hubsOf(doc) {
    const hubs = [];
    const walk = (node, controller, depth) => {
      if (!node || typeof node !== 'object' || depth > 64) return;
      hubs.push({ node, controller });
      for (const child of nodes(node.children)) {
        if (isHub(child)) walk(child, '', depth + 1);
      }
    };
    for (const root of nodes(doc.tree)) walk(root, text(root.hostController), 0);
    return hubs;
  }

  // How many ports hold what, over the whole station: the document's own
  // summary. A count that is not a whole number from 0 up (a tree some
  // other client published) counts nothing.
  function summary(doc) {
    const given = doc.summary !== null && typeof doc.summary === 'object' ? doc.summary : {};
    const count = (name) => (Number.isSafeInteger(given[name]) && given[name] >= 0 ? given[name] : 0);
    // The ports that keep failing, where a watch counts them.
    const failing = Array.isArray(doc.failingPorts) ? doc.failingPorts.length : 0;
    return { burn: count('burning'), board: count('notBurning'), unconfigured: count('notConfigured'),
             error: count('errorPorts'), other: count('otherDevices'), empty: count('emptyPorts'),
             hubs: count('hubs'), failing };
  }

  // A port that keeps failing: its faults within the window, or null.
  function failingOf(node) {
    const f = node.failing;
    return f && typeof f === 'object' && Number.isInteger(f.faults) && Number.isInteger(f.windowSeconds) ? f : null;
  }

  function windowText(seconds) {
    return seconds % 3600 === 0 ? seconds / 3600 + ' h' : seconds % 60 === 0 ? seconds / 60 + ' min' : seconds + ' s';
  }

  function portTile(port) {
    const state = portState(port);
    const failing = failingOf(port);
    const tile = element('li', 'port ' + state.kind + (failing ? ' failing' : ''));
    if (failing) tile.dataset.failing = String(failing.faults);
    tile.dataset.state = state.kind;
    tile.dataset.portKey = text(port.portKey);
    const top = element('div', 'port-top');
    top.append(element('span', 'port-number', String(port.portNumber)),
               element('span', 'port-mark', state.mark));
    tile.append(top);
    // The station file's name for the slot, above what it holds.
    const label = text(port.label);
    if (label) tile.append(element('div', 'port-label', label));
    tile.append(element('div', 'port-state', state.word));
    if (failing) {
      tile.append(element('div', 'port-failing', '\u26A0 ' + failing.faults + ' faults in ' + windowText(failing.windowSeconds)));
    }
    if (state.detail) tile.append(element('div', 'port-detail', state.detail));
    const serial = text(port.serial);
    if (serial) tile.append(element('div', 'port-serial', 'S/N ' + serial));
    const id = ids(port);
    if (id && state.kind !== 'hub') tile.append(element('div', 'port-ids', id));
    // The whole serial in the tooltip too, beside where the port is.
    tile.title = text(port.location) + (serial ? '\nS/N ' + serial : '');
    return tile;
  }

  function hubCard(hub) {
    const node = hub.node;
    const ports = nodes(node.children).sort((a, b) => a.portNumber - b.portNumber);
    const card = element('section', 'hub-card');
    card.dataset.hubKey = text(node.portKey);
    const title = element('h2', 'hub-title');
    // The station file's label titles the card; the key and the number
    // stay beside it, smaller.
    const label = text(node.label);
    if (label) {
      card.dataset.hubLabel = label;
      title.append(element('span', 'hub-label', label));
    }
    title.append(element('span', 'hub-key', text(node.portKey)),
                 element('span', 'hub-number', 'Hub ' + node.hubNumber));
    const id = ids(node);
    if (id) title.append(element('span', 'hub-ids', id));
    const name = deviceName(node) || hub.controller;
    if (name) title.append(element('span', 'hub-product', name));
    card.append(title);
    // A hub the scan could not read is a fault where it is: its card
    // says so, with the likely cause; its ports are not known to be empty.
    const fault = global.VornFaults ? global.VornFaults.hubFault(node) : null;
    const cause = causeText(node);
    if (fault) {
      card.classList.add('unreadable');
      card.append(element('p', 'hub-error', '\u2716 Could not be read: ' + fault.reason),
                  element('p', 'hub-cause', 'Likely cause: ' + fault.cause));
    } else if (cause) {
      card.append(element('p', 'hub-error', '\u2716 ' + cause));
    }
    const list = element('ol', 'ports');
    // Tiles in rows of a like length: a 10-port hub as two rows of five.
    const rows = Math.max(1, Math.ceil(ports.length / 7));
    list.style.setProperty('--columns', String(Math.max(1, Math.ceil(ports.length / rows))));
    for (const port of ports) list.append(portTile(port));
    if (ports.length === 0) list.append(element('li', 'no-ports', fault ? 'its ports are not known' : 'no ports'));
    card.append(list);
    return card;
  }

  // A hub the station file names that is not there: its card, greyed,
  // with its label and what it should bring.
  function missingCard(hub) {
    const card = element('section', 'hub-card missing');
    card.dataset.hubKey = text(hub.key);
    card.dataset.state = 'missing';
    const title = element('h2', 'hub-title');
    const label = text(hub.label);
    if (label) title.append(element('span', 'hub-label', label));
    title.append(element('span', 'hub-key', text(hub.key)));
    card.append(title);
    const slots = Number.isInteger(hub.slots) && hub.slots > 0
      ? ' \u2013 ' + hub.slots + (hub.slots === 1 ? ' slot waiting' : ' slots waiting') : '';
    card.append(element('p', 'hub-missing', 'not connected' + slots));
    return card;
  }

  // What the station file adds, when there is one: its name and how the
  // expected layout stands ("22 of 24 slots burning"); null without.
  function layout(doc) {
    const station = doc && doc.station;
    if (!station || typeof station !== 'object') return null;
    const count = (v) => (Number.isInteger(v) && v >= 0 ? v : 0);
    return {
      name: text(station.name),
      slots: count(station.slots),
      burning: count(station.slotsBurning),
      waiting: count(station.slotsWaiting),
      missing: nodes(station.missingHubs),
      complete: station.layoutComplete === true,
    };
  }

  // The station's cards, one per hub, in tree order; then the hubs of the
  // station file that are missing.
  // Controllers that could not be opened come first, where their root
  // hubs would be; what the scan counted but could not place comes last.
  function render(doc) {
    const cards = element('div', 'hubs');
    const hubs = hubsOf(doc || {});
    const faults = global.VornFaults ? global.VornFaults.of(doc) : null;
    if (faults) for (const fault of faults.controllers) cards.append(global.VornFaults.card(fault));
    for (const hub of hubs) cards.append(hubCard(hub));
    const station = layout(doc);
    if (station) for (const hub of station.missing) cards.append(missingCard(hub));
    if (hubs.length === 0 && !(station && station.missing.length)) {
      const none = faults ? faults.noHubText : 'No USB hub found';
      cards.append(element('p', 'no-hubs' + (faults && faults.couldNotLook ? ' fault' : ''), none));
    }
    if (faults) for (const fault of faults.others) cards.append(global.VornFaults.card(fault));
    return cards;
  }

  global.VornStation = { render, summary, portState, hubsOf, layout };
})(window);
