// A page kept live from its server: follows an event stream, and after
// every event fetches the document it draws again; says when it has lost
// the server and keeps trying to get it back. What the page draws, and
// how it says "not live", is the page's own.
'use strict';

(function (global) {
  const RETRY_MS = 2000;
  const PROBE_MS = 30000;      // a quiet stream is checked this often
  const TIMEOUT_MS = 5000;

  // documentUrl: what to fetch; show(doc): draws it; setLive(bool): the
  // server is heard or not; fromEvent(message): a document an event
  // carries itself, if any.
  function follow({ eventsUrl = '/api/events', documentUrl, show, setLive, fromEvent = () => null }) {
    let source = null;
    let lastHeard = 0;
    let fetching = false;
    let fetchAgain = false;

    async function fetchDocument() {
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
      try {
        const response = await fetch(documentUrl, { cache: 'no-store', signal: controller.signal });
        if (!response.ok) throw new Error('HTTP ' + response.status);
        return await response.json();
      } finally {
        clearTimeout(timer);
      }
    }

    // Events that come while a request is on its way bring one more
    // request, not one each.
    async function refresh() {
      if (fetching) {
        fetchAgain = true;
        return;
      }
      fetching = true;
      try {
        do {
          fetchAgain = false;
          show(await fetchDocument());
          setLive(true);
        } while (fetchAgain);
      } catch (e) {
        reconnect();
      } finally {
        fetching = false;
      }
    }

    function connect() {
      source = new EventSource(eventsUrl);
      source.onmessage = (event) => {
        lastHeard = Date.now();
        let message = null;
        try {
          message = JSON.parse(event.data);
        } catch (e) {
          return;
        }
        const doc = fromEvent(message);
        if (doc) {
          show(doc);
          setLive(true);
        } else {
          refresh();
        }
      };
      source.onerror = () => {
        setLive(false);
        // The browser tries again by itself unless the server answered
        // with something other than a stream.
        if (source.readyState === EventSource.CLOSED) reconnect();
      };
    }

    function reconnect() {
      setLive(false);
      if (source) source.close();
      source = null;
      setTimeout(() => { if (!source) connect(); }, RETRY_MS);
    }

    // A stream may go quiet because nothing changes, or because the
    // network between here and the server has gone.
    setInterval(() => {
      if (source && Date.now() - lastHeard >= PROBE_MS) {
        lastHeard = Date.now();
        refresh();
      }
    }, PROBE_MS / 3);

    setLive(false);
    connect();
  }

  global.VornLive = { follow };
})(window);
