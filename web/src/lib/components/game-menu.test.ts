import { fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { FakeBridge, deferred, deps, game } from '../testing/fake-bridge';
import { Launcher } from '../launcher.svelte';
import { GameMaintenance, damagedText, repairedText, soundText, uninstallQuestion } from '../maintenance.svelte';
import Library from './Library.svelte';

function setup(answers = {}, confirmAnswer = true) {
	const bridge = new FakeBridge(answers);
	const alerts: string[] = [];
	const questions: string[] = [];
	const launcher = new Launcher(deps(bridge, alerts));
	const maintenance = new GameMaintenance(launcher, {
		bridge,
		alert: (message) => {
			alerts.push(message);
		},
		confirm: (message) => {
			questions.push(message);
			return confirmAnswer;
		}
	});
	render(Library, { props: { launcher, maintenance } });
	launcher.games = [game(1), game(2)];
	launcher.installed = new Map([[1, true]]);
	flushSync();
	return { bridge, launcher, maintenance, alerts, questions };
}

const card = (id: number) => document.querySelector(`[data-game-id="${id}"]`) as HTMLElement;
const items = () => screen.queryAllByRole('menuitem').map((item) => item.textContent?.trim());
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('card context menu', () => {
	it('opens on every card at the pointer; the engine\'s menu is never shown', async () => {
		const { bridge } = setup({ get_version_json: () => '{"version":"1"}', install_game: () => undefined });
		const elsewhere = await fireEvent.contextMenu(document.querySelector('h1')!, { button: 2, clientX: 5, clientY: 5 });
		expect(elsewhere).toBe(false);
		expect(screen.queryByRole('menu')).toBeNull();

		const available = await fireEvent.contextMenu(card(2).querySelector('img')!, { button: 2, clientX: 50, clientY: 60 });
		expect(available).toBe(false);
		expect(items()).toEqual(['Installer']);
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Installer' }));
		await settle();
		expect(bridge.commands).toEqual(['get_version_json', 'install_game']);
		expect(card(2).dataset.state).toBe('installed');

		const taken = await fireEvent.contextMenu(card(1).querySelector('img')!, { button: 2, clientX: 50, clientY: 60 });
		expect(taken).toBe(false);
		const menu = screen.getByRole('menu', { name: 'Actions pour Jeu 1' });
		expect(items()).toEqual(['Vérifier les fichiers', 'Ouvrir le dossier', 'Désinstaller']);
		expect(menu.style.left).toBe('50px');
		expect(menu.style.top).toBe('60px');
		expect(document.activeElement?.textContent?.trim()).toBe('Vérifier les fichiers');
	});

	it('is driven by the keyboard: the menu key opens it, arrows move, Escape gives the card its focus back', async () => {
		setup();
		const button = card(1).querySelector('button')!;
		button.focus();
		await fireEvent.contextMenu(button, { button: 0 });
		const menu = screen.getByRole('menu');
		await fireEvent.keyDown(menu, { key: 'ArrowDown' });
		expect(document.activeElement?.textContent?.trim()).toBe('Ouvrir le dossier');
		await fireEvent.keyDown(menu, { key: 'ArrowUp' });
		await fireEvent.keyDown(menu, { key: 'ArrowUp' });
		expect(document.activeElement?.textContent?.trim()).toBe('Désinstaller');
		await fireEvent.keyDown(menu, { key: 'Home' });
		expect(document.activeElement?.textContent?.trim()).toBe('Vérifier les fichiers');
		await fireEvent.keyDown(menu, { key: 'Escape' });
		flushSync();
		expect(document.activeElement).toBe(button);
		await settle();
		expect(screen.queryByRole('menu')).toBeNull();
	});

	it('closes on a press elsewhere and runs nothing', async () => {
		const { bridge } = setup();
		await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
		await fireEvent.pointerDown(document.querySelector('h1')!);
		await settle();
		expect(screen.queryByRole('menu')).toBeNull();
		expect(bridge.commands).toEqual([]);
	});

	it('verifies in the card progress display; damage is offered for repair and repaired', async () => {
		const verify = deferred<string>();
		const report = JSON.stringify({ damaged: ['bin/a.dat', 'b.dat'], compressedSize: 1572864 });
		const { bridge, launcher, alerts, questions } = setup({
			verify_game: () => verify.promise,
			repair_game: () => undefined
		});
		await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Vérifier les fichiers' }));
		expect(launcher.busyGameId).toBe(1);
		// What the page's progress subscription does with an event of 41.6.
		launcher.progress = 42;
		flushSync();
		expect(card(1).querySelector('[role="progressbar"]')?.getAttribute('aria-valuetext')).toBe('Vérification... 42%');
		verify.resolve(report);
		await settle();
		await settle();
		expect(questions).toEqual([damagedText(game(1), { damaged: ['bin/a.dat', 'b.dat'], compressedSize: 1572864 })]);
		expect(questions[0]).toBe('2 fichiers endommagés dans « Jeu 1 » (1,5 Mo à télécharger). Réparer maintenant ?');
		expect(bridge.calls.filter((c) => !c.command.startsWith('window'))).toEqual([
			{ command: 'verify_game', args: { installDir: 'Jeu1', url: 'https://studio.test/jeu1.zip' } },
			{ command: 'repair_game', args: { installDir: 'Jeu1', url: 'https://studio.test/jeu1.zip' } }
		]);
		expect(alerts).toEqual([repairedText(game(1))]);
		expect(launcher.busyGameId).toBeNull();
		expect(launcher.progress).toBe(0);
		expect(card(1).dataset.state).toBe('installed');
	});

	it('stops a check or a repair with the card\'s cancel control, without an alert', async () => {
		const root = 'C:\\VELMORA_LAUNCHER\\jeux\\';
		for (const [item, command, label] of [
			['Vérifier les fichiers', 'verify_game', 'Annuler la vérification de Jeu 1'],
			['Réparer', 'repair_game', 'Annuler la réparation de Jeu 1']
		]) {
			const running = deferred<string>();
			const { bridge, launcher, alerts, maintenance } = setup({
				[command]: () => running.promise,
				cancel_install: () => {
					running.reject('Installation annulée');
					return true;
				}
			});
			maintenance.damaged = new Map([[1, { damaged: ['x'], compressedSize: 1 }]]);
			flushSync();
			await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
			await fireEvent.click(screen.getByRole('menuitem', { name: item }));
			flushSync();
			await fireEvent.click(screen.getByRole('button', { name: label }));
			await settle();
			expect(bridge.calls.filter((c) => c.command === 'cancel_install')).toEqual([
				{ command: 'cancel_install', args: { destPath: `${root}Jeu1` } }
			]);
			expect(alerts).toEqual([]);
			expect(launcher.isRunning(1)).toBe(false);
			document.body.innerHTML = '';
		}
	});

	it('keeps "Réparer" in the menu when the player declines, and says when all is sound', async () => {
		let answer = JSON.stringify({ damaged: ['x'], compressedSize: 10 });
		const { bridge, alerts } = setup({ verify_game: () => answer, repair_game: () => undefined }, false);
		await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Vérifier les fichiers' }));
		await settle();
		await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
		expect(items()).toEqual(['Vérifier les fichiers', 'Réparer', 'Ouvrir le dossier', 'Désinstaller']);
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Réparer' }));
		await settle();
		expect(bridge.commands).toEqual(['verify_game', 'repair_game']);
		expect(alerts).toEqual([repairedText(game(1))]);
		alerts.length = 0;

		answer = JSON.stringify({ damaged: [], compressedSize: 0 });
		await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
		expect(items()).not.toContain('Réparer');
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Vérifier les fichiers' }));
		await settle();
		expect(alerts).toEqual([soundText(game(1))]);
	});

	it('uninstalls after confirmation; the card then offers "Installer"', async () => {
		const { bridge, launcher, questions } = setup({ uninstall_game: () => undefined });
		launcher.updates = new Map([[1, true]]);
		flushSync();
		await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Désinstaller' }));
		await settle();
		expect(questions).toEqual([uninstallQuestion(game(1))]);
		expect(bridge.calls).toEqual([{ command: 'uninstall_game', args: { installDir: 'Jeu1' } }]);
		expect(card(1).dataset.state).toBe('available');
		expect(card(1).querySelector('button')?.textContent?.trim()).toBe('Installer');
	});

	it('does nothing without the player\'s yes, and shows failures after the action prefix', async () => {
		const { bridge, alerts } = setup(
			{
				uninstall_game: () => undefined,
				open_install_folder: () => {
					throw 'No such file or directory (os error 2)';
				}
			},
			false
		);
		await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Désinstaller' }));
		await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Ouvrir le dossier' }));
		await settle();
		expect(bridge.commands).toEqual(['open_install_folder']);
		expect(alerts).toEqual(["Erreur lors de l'action : No such file or directory (os error 2)"]);
		expect(card(1).dataset.state).toBe('installed');
	});

	it('is gone from the page before the question it raises, and lights one item at a time', async () => {
		const open: boolean[] = [];
		const bridge = new FakeBridge({ uninstall_game: () => undefined });
		const launcher = new Launcher(deps(bridge));
		const maintenance = new GameMaintenance(launcher, {
			bridge,
			alert: () => {},
			confirm: () => {
				open.push(document.querySelector('[role="menu"]') !== null);
				return false;
			}
		});
		render(Library, { props: { launcher, maintenance } });
		launcher.games = [game(1)];
		launcher.installed = new Map([[1, true]]);
		flushSync();
		await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
		const uninstall = screen.getByRole('menuitem', { name: 'Désinstaller' });
		await fireEvent.pointerMove(uninstall);
		expect(document.activeElement).toBe(uninstall);
		// The focused item's look is the only highlight; hovering has none of its own.
		expect(screen.getAllByRole('menuitem').filter((item) => /(^|\s)hover:/.test(item.className))).toEqual([]);
		await fireEvent.click(uninstall);
		await settle();
		expect(open).toEqual([false]);
	});

	it('marks a card whose check found damage until it is repaired or checked sound', async () => {
		let answer = JSON.stringify({ damaged: ['x'], compressedSize: 10 });
		setup({ verify_game: () => answer, repair_game: () => undefined }, false);
		const mark = () => card(1).querySelector('.status')?.textContent;
		const verify = async () => {
			await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
			await fireEvent.click(screen.getByRole('menuitem', { name: 'Vérifier les fichiers' }));
			await settle();
		};
		await verify();
		expect(mark()).toBe('⚠ Fichiers endommagés');
		answer = JSON.stringify({ damaged: [], compressedSize: 0 });
		await verify();
		expect(mark()).toBe('● Installé');

		answer = JSON.stringify({ damaged: ['x'], compressedSize: 10 });
		await verify();
		await fireEvent.contextMenu(card(1), { button: 2, clientX: 5, clientY: 5 });
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Réparer' }));
		await settle();
		expect(mark()).toBe('● Installé');
	});
});
