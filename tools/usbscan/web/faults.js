// What the scan could not look at, from the document's own facts:
// controllers it could not open (`controllerFailures`), hubs it could not
// read (their `cause`, counted in `hubsUnreadable`), hubs it counted but
// cannot reach (`hubsNotShown`) and devices no hub's port reached
// (`unreachedDevices`). A station page and a line's station panel both
// draw them, each fault in words, with its likely cause, so that "no
// board" is never read where the scan only could not look.
'use strict';

(function (global) {
  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  function count(value) {
    return Number.isInteger(value) && value > 0 ? value : 0;
  }

  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  // The error code a reason ends with ("could not be opened: error 5
  // (access denied)"), or null.
  function errorCode(reason) {
    const match = /error (\d+)/.exec(reason);
    return match ? Number(match[1]) : null;
  }

  // The likely cause of a failed request, for a person at the station.
  function likelyCause(code, reason) {
    if (code === 5) return 'no rights to open it (on Windows: run usbscan as administrator)';
    if (code === 122) return 'a device path longer than the library takes (about 250 characters)';
    if (code === 31) return 'the device does not work as it should: plug it (or its hub) in again';
    if (/did not give its name/.test(reason)) return 'its driver did not answer: restart the controller or the machine';
    if (/too deep|too many hubs/.test(reason)) return 'more hubs or levels than a scan follows: fewer hubs in a chain';
    return 'usbscan --log shows every request that failed';
  }

  const hubCauses = new Set(['hubOpenFailed', 'hubInfoUnreadable', 'hubNotScanned']);

  // The hub node's fault, if it is one the scan could not look into.
  function hubFault(node) {
    const cause = node && node.cause && typeof node.cause === 'object' ? node.cause : null;
    if (!cause || !hubCauses.has(cause.code)) return null;
    const reason = text(cause.text) || 'could not be read';
    const code = Number.isInteger(cause.detail) && cause.code !== 'hubNotScanned' ? cause.detail : errorCode(reason);
    return { kind: 'hub', where: text(node.portKey), reason, cause: likelyCause(code, reason) };
  }

  function nodes(list) {
    return Array.isArray(list) ? list.filter((n) => n !== null && typeof n === 'object' && !Array.isArray(n)) : [];
  }

  // Every fault of the document, in the order the page shows them.
  function of(doc) {
    doc = doc && typeof doc === 'object' ? doc : {};
    const controllers = nodes(doc.controllerFailures).map((failure) => {
      const reason = text(failure.reason) || 'could not be opened';
      return { kind: 'controller', where: text(failure.description) || 'a host controller', reason,
               cause: likelyCause(errorCode(reason), reason) };
    });
    const hubs = [];
    const walk = (node, depth) => {
      if (depth > 64) return;
      const fault = hubFault(node);
      if (fault) hubs.push(fault);
      for (const child of nodes(node.children)) walk(child, depth + 1);
    };
    for (const root of nodes(doc.tree)) walk(root, 0);
    // The count the scan gives outranks the causes found: a filtered
    // document may not hold every unreadable hub.
    const hubsUnreadable = Math.max(count(doc.hubsUnreadable), hubs.length);
    const hidden = count(doc.hubsNotShown);
    const unreached = Array.isArray(doc.unreachedDevices) ? doc.unreachedDevices.filter((d) => typeof d === 'string') : [];
    const others = [];
    if (hidden > 0) {
      others.push({ kind: 'hidden', where: plural(hidden, 'hub', 'hubs') + ' not shown',
                    reason: 'counted by the scan but not reachable through the hub map',
                    cause: 'two hubs with one device path (usbscan --log shows "Insert hub to hubmap failed")' });
    }
    if (unreached.length > 0) {
      others.push({ kind: 'unreached', where: plural(unreached.length, 'device', 'devices') + ' no hub reached',
                    reason: unreached.join('; '),
                    cause: 'the system lists it, but no port of a hub the scan read leads to it: a hub that could not be read, or a change during the scan' });
    }
    const parts = [];
    if (controllers.length) parts.push(plural(controllers.length, 'controller', 'controllers'));
    if (hubsUnreadable) parts.push(plural(hubsUnreadable, 'hub', 'hubs'));
    if (hidden) parts.push(plural(hidden, 'hidden hub', 'hidden hubs'));
    if (unreached.length) parts.push(plural(unreached.length, 'device', 'devices'));
    const noHub = nodes(doc.tree).length === 0;
    return {
      controllers, hubs, others,
      couldNotLook: parts.length > 0,
      headline: parts.length ? 'Could not look at ' + parts.join(', ') : '',
      // Nothing to draw and nothing failed is an empty station; nothing to
      // draw because something failed is not.
      noHubText: noHub ? (parts.length ? 'No USB hub could be reached' : 'No USB hub found') : '',
    };
  }

  function element(tag, className, content) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (content !== undefined && content !== '') e.textContent = content;
    return e;
  }

  const titles = {
    controller: 'Controller could not be opened',
    hub: 'Hub could not be read',
    hidden: 'Hubs not shown',
    unreached: 'Devices no hub reached',
  };

  // One fault as a card: what, where, why, and the likely cause.
  function card(fault) {
    const e = element('section', 'fault-card ' + fault.kind);
    e.dataset.fault = fault.kind;
    e.setAttribute('role', 'alert');
    const head = element('h2', 'fault-title');
    head.append(element('span', 'fault-mark', '\u2716'), element('span', 'fault-what', titles[fault.kind]));
    e.append(head, element('p', 'fault-where', fault.where), element('p', 'fault-reason', fault.reason),
             element('p', 'fault-cause', 'Likely cause: ' + fault.cause));
    return e;
  }

  global.VornFaults = { of, card, hubFault, likelyCause };
})(window);
