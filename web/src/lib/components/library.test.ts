import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { FakeBridge, deferred, deps, game } from '../testing/fake-bridge';
import { Launcher } from '../launcher.svelte';
import Library from './Library.svelte';

function library(answers = {}) {
	const bridge = new FakeBridge(answers);
	const launcher = new Launcher(deps(bridge));
	const view = render(Library, { props: { launcher } });
	return { bridge, launcher, view };
}

function card(id: number): HTMLElement {
	return document.querySelector(`[data-game-id="${id}"]`) as HTMLElement;
}

describe('library page', () => {
	it('starts as the bare frame: title bar, heading, empty grid, footer', () => {
		const { view } = library();
		const header = view.container.querySelector('header')!;
		expect(header.hasAttribute('data-velmora-drag-region')).toBe(true);
		expect(header.querySelector('[data-velmora-drag-region]')).toBeNull();
		expect(within(header).getByAltText('Velmora').getAttribute('src')).toBe('https://build.test/logo.png');
		expect(within(header).getByText('Bibliothèque')).toBeTruthy();
		expect(within(header).getAllByRole('button').map((b) => b.textContent)).toEqual(['─', '✕']);
		expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Mes Jeux');
		expect(view.container.querySelector('.grid')!.children).toHaveLength(0);
		const footer = [...view.container.querySelectorAll('footer span')].map((s) => s.textContent);
		expect(footer).toEqual(['Velmora Launcher : Opérationnel', 'v2.0.0-stable']);
		expect(screen.queryByRole('dialog')).toBeNull();
	});

	it('says "Hors ligne" without the studio and shows only the games that can start', () => {
		const { launcher, view } = library();
		launcher.games = [game(1), game(2)];
		launcher.installed = new Map([[1, false], [2, true]]);
		launcher.offline = true;
		flushSync();
		expect(view.container.querySelector('footer span')!.textContent).toBe('Velmora Launcher : Hors ligne');
		expect([...document.querySelectorAll('[data-game-id]')].map((c) => c.getAttribute('data-state'))).toEqual(['installed']);
	});

	it('shows each card by state, update before installed before available', () => {
		const { launcher } = library();
		launcher.games = [game(1), game(2), game(3)];
		launcher.installed = new Map([[1, true], [2, true], [3, false]]);
		launcher.updates = new Map([[1, true]]);
		flushSync();

		const shown = [1, 2, 3].map((id) => [
			within(card(id)).getByRole('button').textContent!.trim(),
			card(id).querySelector('.status')!.textContent,
			card(id).querySelector('.status')!.className.match(/text-(yellow|green|blue)-500/)![0]
		]);
		expect(shown).toEqual([
			['Mettre à jour', '●Mise à jour dispo', 'text-yellow-500'],
			['Lancer', '● Installé', 'text-green-500'],
			['Installer', '○ Disponible', 'text-blue-500']
		]);
		expect(within(card(1)).getByRole('button').className).toContain('animate-pulse');
		expect(within(card(3)).getByAltText('Jeu 3').getAttribute('src')).toBe('https://cdn.test/3.png');
	});

	it('replaces the busy card button with the progress display', async () => {
		const download = deferred();
		const { launcher, bridge } = library({
			get_version_json: () => '{"version":"1"}',
			install_game: () => download.promise
		});
		launcher.games = [game(1), game(2)];
		flushSync();

		await fireEvent.click(within(card(1)).getByRole('button'));
		await new Promise((r) => setTimeout(r, 0));
		launcher.progress = 42;
		flushSync();

		// Only the cancel control is left of the card's buttons.
		expect(within(card(1)).getAllByRole('button').map((b) => b.textContent!.trim())).toEqual(['Annuler']);
		expect(card(1).querySelector('.progress p')!.textContent).toBe('Installation... 42%');
		expect((card(1).querySelector('.progress .bg-blue-500') as HTMLElement).style.width).toBe('42%');
		expect(within(card(2)).getByRole('button').hasAttribute('disabled')).toBe(false);
		expect(bridge.commands).toEqual(['get_version_json', 'install_game']);

		download.resolve('Installation terminée');
		await new Promise((r) => setTimeout(r, 0));
		flushSync();
		expect(within(card(1)).getByRole('button').textContent!.trim()).toBe('Lancer');
	});

	it('covers the page with the update overlay naming the offered version', async () => {
		const { launcher, bridge, view } = library({
			update_launcher: () => {
				throw 'HTTP status client error (404 Not Found) for url (https://studio.test/u.exe)';
			}
		});
		launcher.launcherUpdate = { version: '2.1.0', url: 'https://studio.test/u.exe' };
		flushSync();

		const dialog = screen.getByRole('dialog');
		expect(within(dialog).getByRole('heading').textContent).toBe('Launcher obsolète');
		expect(dialog.textContent).toContain(
			'Une nouvelle version du launcher (2.1.0) est disponible pour améliorer votre expérience.'
		);
		expect(dialog.textContent).toContain('🚀');
		// Nothing behind the overlay can be reached, by pointer or keyboard.
		for (const part of ['header', 'main', 'footer']) {
			const element = view.container.querySelector(part) as HTMLElement;
			expect(element.inert || element.hasAttribute('inert')).toBe(true);
		}

		await fireEvent.click(within(dialog).getByRole('button', { name: 'Mettre à jour maintenant' }));
		await new Promise((r) => setTimeout(r, 0));
		flushSync();
		expect(bridge.calls).toEqual([{ command: 'update_launcher', args: { url: 'https://studio.test/u.exe' } }]);
		expect(within(dialog).getByRole('alert').textContent).toBe(
			'La mise à jour du launcher a échoué : HTTP status client error (404 Not Found) for url (https://studio.test/u.exe)'
		);
	});

	it('draws no broken image: a cover that fails shows the game name, a logo that fails is hidden in place', async () => {
		const { launcher, view } = library();
		launcher.games = [game(1), game(2, { logo: '' }), game(3)];
		flushSync();
		const cover = within(card(1)).getByAltText('Jeu 1');
		await fireEvent.error(cover);
		const logo = within(view.container.querySelector('header')!).getByAltText('Velmora');
		await fireEvent.error(logo);

		for (const id of [1, 2]) {
			expect(card(id).querySelector('img')).toBeNull();
			const fallback = within(card(id)).getByRole('img', { name: `Jeu ${id}` });
			expect(fallback.textContent!.trim()).toBe(`Jeu ${id}`);
		}
		expect(within(card(3)).getByAltText('Jeu 3').getAttribute('src')).toBe('https://cdn.test/3.png');
		expect(logo.isConnected).toBe(true);
		expect(logo.classList).toContain('invisible');
	});

	it.each([
		['keeps focus on the card through its action when its button had it', true],
		['takes no focus for an action started without it', false]
	])('%s', async (_name, focused) => {
		const download = deferred();
		const { launcher } = library({ get_version_json: () => '{"version":"1"}', install_game: () => download.promise });
		launcher.games = [game(1), game(2)];
		flushSync();
		const button = within(card(1)).getByRole('button');
		if (focused) button.focus();

		await fireEvent.click(button);
		await new Promise((r) => setTimeout(r, 0));
		flushSync();
		const progress = within(card(1)).getByRole('progressbar');
		expect(document.activeElement).toBe(focused ? progress : document.body);

		download.resolve('Installation terminée');
		await new Promise((r) => setTimeout(r, 0));
		flushSync();
		const next = within(card(1)).getByRole('button');
		expect(next.textContent!.trim()).toBe('Lancer');
		expect(document.activeElement).toBe(focused ? next : document.body);
	});

	it('keeps each busy card showing its own progress, whatever has the focus, until its action ends', async () => {
		const downloads = [deferred(), deferred()];
		const { launcher } = library({
			get_version_json: () => '{"version":"1"}',
			install_game: (args: Record<string, unknown>) => downloads[String(args.destPath).endsWith('Jeu1') ? 0 : 1].promise,
			cancel_install: () => true
		});
		launcher.games = [game(1), game(2), game(3)];
		flushSync();
		for (const id of [1, 2]) {
			await fireEvent.click(within(card(id)).getByRole('button'));
			await new Promise((r) => setTimeout(r, 0));
		}
		// The player moves on to a third card.
		within(card(3)).getByRole('button').focus();
		await fireEvent.mouseEnter(card(3));
		for (const [id, received] of [[1, 25], [2, 70]]) {
			const destPath = `C:\\VELMORA_LAUNCHER\\jeux\\Jeu${id}`;
			launcher.onInstallProgress({ destPath, stage: 'download', received, total: 100, unpacked: 0, entries: 0 });
		}
		flushSync();

		for (const [id, text] of [[1, 'Installation... 25%'], [2, 'Installation... 70%']] as const) {
			const overlay = card(id).querySelector('.progress')!.parentElement!;
			expect(overlay.className).toContain('opacity-100');
			expect(overlay.className).not.toContain('opacity-0');
			expect(card(id).querySelector('.progress p')!.textContent).toBe(text);
			expect(within(card(id)).getByRole('button', { name: `Annuler l'installation de Jeu ${id}` })).toBeTruthy();
		}
		expect(card(3).querySelector('.progress')).toBeNull();

		downloads[0].resolve('Installation terminée');
		await new Promise((r) => setTimeout(r, 0));
		flushSync();
		expect(within(card(1)).getByRole('button').textContent!.trim()).toBe('Lancer');
		expect(card(2).querySelector('.progress p')!.textContent).toBe('Installation... 70%');
	});
});
