import { defineConfig } from 'vite';

// zustand's hooks import "react"; Preact's compatibility layer stands in for it.
export default defineConfig({
  resolve: {
    alias: {
      react: 'preact/compat',
      'react-dom': 'preact/compat',
    },
  },
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The logo travels inside the script; nothing else may become a separate asset.
    assetsInlineLimit: 0,
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
    // Bundled through Vite so its "react" import meets the alias above.
    server: { deps: { inline: ['zustand'] } },
  },
});
