import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

// The studio's web server, shared with the native build; the shell's value wins at run time.
const studioOrigin = (process.env.VELMORA_STUDIO_ORIGIN || 'https://studio.velmora.example').replace(/\/+$/, '');
// Where this build reads the launcher version document on that server (one per platform).
const launcherVersionPath = process.env.VELMORA_LAUNCHER_VERSION_PATH || '/launcher_version.json';

export default defineConfig({
	plugins: [tailwindcss(), sveltekit(), svelteTesting()],
	define: {
		__STUDIO_ORIGIN__: JSON.stringify(studioOrigin),
		__LAUNCHER_VERSION_PATH__: JSON.stringify(launcherVersionPath)
	},
	build: { sourcemap: false },
	test: {
		environment: 'jsdom',
		include: ['src/**/*.test.ts']
	}
});
