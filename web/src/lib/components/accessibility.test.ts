import { fireEvent, screen } from '@testing-library/svelte';
import axe from 'axe-core';
import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { FakeBridge, game } from '../testing/fake-bridge';
import { renderLibrary } from '../testing/library';

function library() {
	const bridge = new FakeBridge();
	const { launcher, dialogs } = renderLibrary(bridge);
	const long = game(3, { name: 'Citadelle Écarlate : les chroniques du long hiver' });
	launcher.games = [game(1), game(2), long];
	launcher.installed = new Map([[1, true], [2, false], [3, true]]);
	launcher.updates = new Map([[3, true]]);
	flushSync();
	return { launcher, dialogs };
}

// Serious and critical findings only; the DOM of the tests draws nothing, so colour
// contrast is left to the end-to-end journeys in the real engine.
async function violations(): Promise<string[]> {
	const results = await axe.run(document.body, {
		resultTypes: ['violations'],
		rules: { 'color-contrast': { enabled: false } }
	});
	return results.violations
		.filter((v) => v.impact === 'serious' || v.impact === 'critical')
		.map((v) => `${v.id}: ${v.nodes.map((n) => n.html).join(' | ')}`);
}

describe('accessibility', () => {
	it('names each card button with its game and gives every name its full text as a tooltip', () => {
		library();
		expect(screen.getAllByRole('button', { name: /Jeu|Citadelle/ }).map((b) => b.getAttribute('aria-label'))).toEqual([
			'Lancer Jeu 1',
			'Installer Jeu 2',
			'Mettre à jour Citadelle Écarlate : les chroniques du long hiver'
		]);
		expect([...document.querySelectorAll('h3')].map((h) => h.title)).toEqual([
			'Jeu 1',
			'Jeu 2',
			'Citadelle Écarlate : les chroniques du long hiver'
		]);
	});

	it('brings Tab past the last control back to the first, and Shift+Tab the other way', async () => {
		library();
		const buttons = screen.getAllByRole('button');
		buttons.at(-1)!.focus();
		await fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Réduire' }));
		await fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
		expect(document.activeElement).toBe(buttons.at(-1));
	});

	it('finds nothing serious on the library, its menu, the question box and the update overlay', async () => {
		const { launcher } = library();
		expect(await violations()).toEqual([]);

		const card = document.querySelector('[data-game-id="1"]')!;
		await fireEvent.contextMenu(card, { button: 2, clientX: 5, clientY: 5 });
		expect(screen.getByRole('menu')).toBeTruthy();
		expect(await violations()).toEqual([]);

		await fireEvent.click(screen.getByRole('menuitem', { name: 'Désinstaller' }));
		await new Promise((resolve) => setTimeout(resolve, 0));
		expect(screen.getByRole('alertdialog')).toBeTruthy();
		expect(await violations()).toEqual([]);
		await fireEvent.keyDown(screen.getByRole('alertdialog'), { key: 'Escape' });

		launcher.launcherUpdate = { version: '2.1.0', url: 'https://studio.test/u' };
		flushSync();
		expect(screen.getByRole('dialog')).toBeTruthy();
		expect(await violations()).toEqual([]);
	}, 60_000);
});
