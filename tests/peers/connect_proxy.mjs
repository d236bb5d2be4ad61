// A forward proxy on 127.0.0.1 that only tunnels: it answers CONNECT
// host:port by opening a TCP connection there and copying bytes both ways,
// as a company proxy does for https. Every tunnel is recorded. It can be
// told to misbehave, tunnel by tunnel, as hostile or broken proxies do.
//
//   const proxy = await startConnectProxy({ interceptCa });
//   proxy.url        "http://127.0.0.1:PORT"
//   proxy.tunnels    [{ target: 'host:port', behaviour }], in the order they were opened
//   proxy.refused    requests that were not CONNECT (answered 405)
//   proxy.intercepted  requests read inside a TLS session the proxy made itself
//   proxy.plan([behaviour, ...])   the next tunnels, in order, take these; later ones tunnel
//   proxy.reset()    forgets the plan and the records
//   await proxy.close()
//
// A behaviour (an object; {} tunnels as it should):
//   host: NAME           taken only by a tunnel to that host (CONNECT NAME:port); without it,
//                        by the next tunnel. The proxy reaches "localhost" at 127.0.0.1, so a
//                        party addressed by that name has tunnels of its own to pick.
//   refuse: STATUS       answers the CONNECT with that status (403, 407, 502...) and closes
//   headers: [[n, v]]    added to the CONNECT reply, whatever it is (a DPoP-Nonce, a Retry-After)
//   closeAfterReply      answers 200 and closes at once, before any TLS
//   stall                reads the CONNECT and never answers it
//   dropRequest: N       tunnels, and once the client's N-th request on this tunnel has been
//                        handed to the server, closes both sides as the server's answer comes,
//                        forwarding none of it: the request went out, no answer came back
//   intercept            answers 200 and makes the TLS session itself, with a certificate of
//                        `interceptCa` (its own authority, made by the test); every request
//                        read there gets 200 with a JSON body and the behaviour's headers
//
// Requests are counted by TLS records: a client's first application-data
// record of a session carries its handshake's Finished (TLS 1.3), each later
// one a request (the program's requests fit in one record).
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';

const REASONS = { 200: 'Connection Established', 403: 'Forbidden', 407: 'Proxy Authentication Required',
  502: 'Bad Gateway', 503: 'Service Unavailable' };

function replyHead(status, headers = []) {
  const lines = [`HTTP/1.1 ${status} ${REASONS[status] ?? 'Status'}`];
  for (const [name, value] of headers) lines.push(`${name}: ${value}`);
  if (status === 407 && !headers.some(([n]) => n.toLowerCase() === 'proxy-authenticate')) {
    lines.push('Proxy-Authenticate: Basic realm="proxy"');
  }
  return `${lines.join('\r\n')}\r\n\r\n`;
}

// Counts the application-data records (type 23) in one direction of a TLS
// stream, across chunk boundaries.
function recordCounter() {
  let pending = Buffer.alloc(0);
  let count = 0;
  return (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 5) {
      const length = pending.readUInt16BE(3);
      if (pending.length < 5 + length) break;
      if (pending[0] === 23) count += 1;
      pending = pending.subarray(5 + length);
    }
    return count;
  };
}

function tunnel(client, head, target, behaviour, track) {
  const { hostname, port } = new URL(`http://${target}`);
  const host = hostname === 'localhost' ? '127.0.0.1' : hostname.replace(/^\[|\]$/g, '');
  const upstream = net.connect(Number(port), host, () => {
    client.write(replyHead(200, behaviour.headers));
    if (head.length) upstream.write(head);
    if (behaviour.dropRequest === undefined) {
      upstream.pipe(client);
      client.pipe(upstream);
      return;
    }
    const count = recordCounter();
    let armed = false;
    client.on('data', (chunk) => {
      upstream.write(chunk);
      if (count(chunk) - 1 >= behaviour.dropRequest) armed = true;
    });
    upstream.on('data', (chunk) => {
      if (!armed) return client.write(chunk);
      client.destroy();
      upstream.destroy();
    });
  });
  track(upstream);
  upstream.on('error', () => client.end(replyHead(502)));
  client.on('error', () => upstream.destroy());
  client.on('close', () => upstream.destroy());
}

export async function startConnectProxy({ interceptCa } = {}) {
  const tunnels = [];
  const refused = [];
  const intercepted = [];
  let planned = [];
  let interceptHeaders = [];
  const sockets = new Set();
  const track = (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  };
  const server = http.createServer((req, res) => {
    refused.push({ method: req.method, url: req.url });
    res.writeHead(405, { connection: 'close' }).end();
  });
  // The TLS server of an intercepting proxy: it is handed the sockets of
  // the tunnels it takes over.
  const interceptor = interceptCa && https.createServer({ cert: interceptCa.certPem, key: interceptCa.keyPem },
    (req, res) => {
      intercepted.push({ method: req.method, url: req.url });
      res.writeHead(200, [['content-type', 'application/json'], ...interceptHeaders].flat());
      res.end('{"access_token":"from-the-proxy","token_type":"DPoP","expires_in":300}');
    });
  server.on('connection', track);
  server.on('connect', (req, client, head) => {
    const { hostname } = new URL(`http://${req.url}`);
    const at = planned.findIndex((b) => b.host === undefined || b.host === hostname);
    const behaviour = at < 0 ? {} : planned.splice(at, 1)[0];
    tunnels.push({ target: req.url, behaviour });
    client.on('error', () => {});
    if (behaviour.stall) return;
    if (behaviour.refuse) return client.end(replyHead(behaviour.refuse, behaviour.headers));
    if (behaviour.closeAfterReply) return client.end(replyHead(200, behaviour.headers));
    if (behaviour.intercept) {
      if (!interceptor) throw new Error('intercept needs the proxy started with an interceptCa');
      client.write(replyHead(200, behaviour.headers));
      interceptHeaders = behaviour.headers ?? [];
      if (head.length) client.unshift(head);
      return interceptor.emit('connection', client);
    }
    tunnel(client, head, req.url, behaviour, track);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    tunnels,
    refused,
    intercepted,
    plan(behaviours) { planned = [...behaviours]; },
    reset() {
      planned = [];
      tunnels.length = 0;
      refused.length = 0;
      intercepted.length = 0;
    },
    // Ends every tunnel, so that the next request opens a new one.
    dropAll() {
      for (const socket of sockets) socket.destroy();
    },
    async close() {
      const closed = new Promise((resolve) => server.close(resolve));
      for (const socket of sockets) socket.destroy();
      await closed;
    },
  };
}
