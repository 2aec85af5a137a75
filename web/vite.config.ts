import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

// The studio's web server, shared with the native build; the shell's value wins at run time.
const studioOrigin = (process.env.VELMORA_STUDIO_ORIGIN || 'https://studio.velmora.example').replace(/\/+$/, '');

export default defineConfig({
	plugins: [tailwindcss(), sveltekit(), svelteTesting()],
	define: {
		__STUDIO_ORIGIN__: JSON.stringify(studioOrigin)
	},
	build: { sourcemap: false },
	test: {
		environment: 'jsdom',
		include: ['src/**/*.test.ts']
	}
});
