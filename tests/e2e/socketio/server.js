'use strict';
// Starts tesmar_sioserver (path in SIOSERVER) on a port of the system's choosing. With
// SIO_DUMP=1 the server's output is printed when it is stopped (SIOSERVER_DEBUG=1 makes it log).

const { spawn } = require('node:child_process');

function startServer(args = []) {
  const binary = process.env.SIOSERVER;
  if (!binary) throw new Error('SIOSERVER must name the tesmar_sioserver program');
  const child = spawn(binary, ['interop', '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start: ${output}`)), 10_000);
    const onData = (chunk) => {
      output += chunk;
      const match = /listening on (http:\/\/\S+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({
          url: match[1],
          output: () => output,
          close: () =>
            new Promise((done) => {
              if (process.env.SIO_DUMP) console.error(output);
              if (child.exitCode !== null) return done();
              child.once('exit', () => done());
              child.kill('SIGTERM');
            }),
        });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => (output += chunk));
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}: ${output}`));
    });
  });
}

module.exports = { startServer };
