'use strict';
// The npm socket.io server doing what tesmar_sioserver does for the benchmark: "broadcast"
// sends "news" with the payload to every client of the namespace.
const http = require('node:http');
const { Server } = require('socket.io');

const httpServer = http.createServer();
const io = new Server(httpServer, { serveClient: false });
io.of('/chat').on('connection', (socket) => {
  socket.on('broadcast', (payload) => io.of('/chat').emit('news', payload));
});
httpServer.listen(0, '127.0.0.1', () => {
  console.log(`listening on http://127.0.0.1:${httpServer.address().port}`);
});
process.on('SIGTERM', () => process.exit(0));
