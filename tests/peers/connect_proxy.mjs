// A forward proxy on 127.0.0.1 that only tunnels: it answers CONNECT
// host:port by opening a TCP connection there and copying bytes both ways,
// as a company proxy does for https. It never sees inside the TLS, so what it
// can show is who was reached through it: every tunnel is recorded.
//
//   const proxy = await startConnectProxy();
//   proxy.url        "http://127.0.0.1:PORT"
//   proxy.tunnels    [{ target: 'host:port' }], in the order they were opened
//   proxy.refused    requests that were not CONNECT (answered 405)
//   await proxy.close()
import http from 'node:http';
import net from 'node:net';

export async function startConnectProxy() {
  const tunnels = [];
  const refused = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    refused.push({ method: req.method, url: req.url });
    res.writeHead(405, { connection: 'close' }).end();
  });
  const track = (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  };
  server.on('connection', track);
  server.on('connect', (req, client, head) => {
    const { hostname, port } = new URL(`http://${req.url}`);
    tunnels.push({ target: req.url });
    const upstream = net.connect(Number(port), hostname.replace(/^\[|\]$/g, ''), () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    track(upstream);
    upstream.on('error', () => {
      client.end('HTTP/1.1 502 Bad Gateway\r\n\r\n');
    });
    client.on('error', () => upstream.destroy());
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    tunnels,
    refused,
    async close() {
      const closed = new Promise((resolve) => server.close(resolve));
      for (const socket of sockets) socket.destroy();
      await closed;
    },
  };
}
