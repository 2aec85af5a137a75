import { fireEvent, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { FakeBridge, game } from '../testing/fake-bridge';
import { renderLibrary } from '../testing/library';
import { uninstallQuestion } from '../maintenance.svelte';
import { Dialogs } from '../dialogs.svelte';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function askToUninstall() {
	const bridge = new FakeBridge({ uninstall_game: () => undefined });
	const { launcher, dialogs } = renderLibrary(bridge);
	launcher.games = [game(1)];
	launcher.installed = new Map([[1, true]]);
	flushSync();
	const card = document.querySelector<HTMLElement>('[data-game-id="1"]')!;
	const cardButton = card.querySelector('button')!;
	cardButton.focus();
	await fireEvent.contextMenu(cardButton, { button: 0 });
	await fireEvent.click(screen.getByRole('menuitem', { name: 'Désinstaller' }));
	await settle();
	return { bridge, card, cardButton };
}

describe('uninstall question', () => {
	it('names its action, has "Annuler" focused, keeps Tab inside, and Escape keeps the game', async () => {
		const { bridge, card, cardButton } = await askToUninstall();
		const dialog = screen.getByRole('alertdialog', { name: 'Désinstaller' });
		expect(dialog.textContent).toContain(uninstallQuestion(game(1)));
		expect([...dialog.querySelectorAll('button')].map((b) => b.textContent?.trim())).toEqual(['Annuler', 'Désinstaller']);
		expect(document.activeElement?.textContent?.trim()).toBe('Annuler');
		const main = document.querySelector('main')!;
		expect(main.inert || main.hasAttribute('inert')).toBe(true);

		await fireEvent.keyDown(dialog, { key: 'Tab' });
		expect(document.activeElement?.textContent?.trim()).toBe('Désinstaller');
		await fireEvent.keyDown(dialog, { key: 'Tab' });
		expect(document.activeElement?.textContent?.trim()).toBe('Annuler');

		await fireEvent.keyDown(dialog, { key: 'Escape' });
		await settle();
		expect(screen.queryByRole('alertdialog')).toBeNull();
		expect(bridge.commands).toEqual([]);
		expect(card.dataset.state).toBe('installed');
		expect(document.activeElement).toBe(cardButton);
	});

	it('removes the game only on its action button', async () => {
		const { bridge, card } = await askToUninstall();
		await fireEvent.click(screen.getByRole('button', { name: 'Désinstaller' }));
		await settle();
		expect(bridge.commands).toEqual(['uninstall_game']);
		expect(card.dataset.state).toBe('available');
	});

	it('asks queued questions one after another', async () => {
		const dialogs = new Dialogs();
		const first = dialogs.confirm('Un ?', 'Oui');
		const second = dialogs.confirm('Deux ?', 'Oui');
		expect(dialogs.question?.message).toBe('Un ?');
		dialogs.question?.answer(true);
		expect(dialogs.question?.message).toBe('Deux ?');
		dialogs.question?.answer(false);
		expect([await first, await second, dialogs.question]).toEqual([true, false, null]);
	});
});
