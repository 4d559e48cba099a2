// The browser page of the Socket.IO tests: the npm client, bundled by esbuild.
import { io } from 'socket.io-client';

window.runExchange = (transports) =>
  new Promise((resolve, reject) => {
    const socket = io('/chat', { transports, reconnection: false, auth: { page: true } });
    const result = { welcome: null, seq: [], echo: null, transport: null };
    socket.on('connect_error', (error) => reject(new Error(error.message)));
    socket.on('welcome', (welcome) => {
      result.welcome = welcome;
      socket.emit('sequence', 20);
    });
    socket.on('seq', (n) => {
      result.seq.push(n);
      if (n === 19) socket.emit('echo', 'from the page', new Uint8Array([7, 8, 9]));
    });
    socket.on('echo', (text, bytes) => {
      result.echo = [text, Array.from(new Uint8Array(bytes))];
      result.transport = socket.io.engine.transport.name;
      socket.disconnect();
      resolve(result);
    });
  });
