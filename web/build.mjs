// Bundles src/ into dist/: index.html, app.js, app.css (no source maps, nothing fetched at run time).
import * as esbuild from 'esbuild';
import { copyFile, mkdir, rm } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(here, 'dist');

await rm(dist, { recursive: true, force: true });
await mkdir(dist, { recursive: true });
await esbuild.build({
  entryPoints: { app: path.join(here, 'src', 'main.js') },
  bundle: true,
  format: 'iife',
  target: ['chrome100', 'firefox100', 'safari15'],
  minify: true,
  legalComments: 'none',
  outdir: dist,
  logLevel: 'warning',
});
await copyFile(path.join(here, 'src', 'index.html'), path.join(dist, 'index.html'));
console.log(`built ${path.relative(process.cwd(), dist) || dist}: index.html app.js app.css`);
