import { afterEach, describe, expect, it } from 'vitest';
import { DEFAULT_INSTALL_ROOT, shellBridge, type CommandName } from './bridge';

afterEach(() => {
	delete window.__VELMORA__;
});

describe('shell bridge', () => {
	it('forwards calls to the injected shell API', async () => {
		const seen: unknown[][] = [];
		const record =
			(name: string) =>
			async (...args: unknown[]) => {
				seen.push([name, ...args]);
				return name === 'list' ? [{ label: 'main' }] : 'ok';
			};
		window.__VELMORA__ = {
			invoke: record('invoke'),
			listen: record('listen') as never,
			window: { list: record('list') as never, show: record('show') as never, close: record('close') as never, minimize: record('minimize') as never },
			installRoot: 'D:\\Jeux\\',
			studioOrigin: 'https://studio.test/'
		};
		const bridge = shellBridge();
		expect(await bridge.invoke('get_games_list', {})).toBe('ok');
		expect(await bridge.listWindows()).toEqual([{ label: 'main' }]);
		await bridge.showWindow('main');
		await bridge.closeWindow('splashscreen');
		await bridge.minimizeWindow('main');
		expect(seen).toEqual([
			['invoke', 'get_games_list', {}],
			['list'],
			['show', 'main'],
			['close', 'splashscreen'],
			['minimize', 'main']
		]);
		expect([bridge.installRoot, bridge.studioOrigin]).toEqual(['D:\\Jeux\\', 'https://studio.test']);
	});

	it('rejects with a text when no shell is present', async () => {
		const bridge = shellBridge();
		await expect(bridge.listWindows()).rejects.toBe('Le pont du launcher est indisponible');
		await expect(bridge.invoke('launch_game', { installDir: 'Jeu', exeName: 'jeu.exe' })).rejects.toBe('Le pont du launcher est indisponible');
		expect([bridge.installRoot, bridge.studioOrigin]).toEqual([DEFAULT_INSTALL_ROOT, undefined]);
	});

	it.each<[CommandName, unknown, unknown]>([
		['get_games_list', '[]', '[]'],
		['check_install', false, false],
		['check_for_update', 'up-to-date', 'up-to-date'],
		['launch_game', null, undefined],
		['install_game', 'Installation terminée', undefined]
	])('hands over the answer of %s (%j) as %j', async (command, answer, expected) => {
		window.__VELMORA__ = shellAnswering(answer);
		expect(await shellBridge().invoke(command, anyArgs)).toEqual(expected);
	});

	it.each<[CommandName, unknown]>([
		['get_games_list', null],
		['get_version_json', { version: '2.0.0' }],
		['check_install', 'true'],
		['check_for_update', 1.4]
	])('refuses an answer of %s that is not of its kind: %j', async (command, answer) => {
		window.__VELMORA__ = shellAnswering(answer);
		await expect(shellBridge().invoke(command, anyArgs)).rejects.toBe(
			`Réponse inattendue de ${command} : ${JSON.stringify(answer)}`
		);
	});
});

// Arguments are the shell's business; these tests look at answers only.
const anyArgs = { url: 'u', installDir: 'd', exeName: 'e', updateUrl: 'v', destPath: 'p', version: '1' } as never;

function shellAnswering(answer: unknown): NonNullable<Window['__VELMORA__']> {
	const refuse = async () => {
		throw 'not used';
	};
	return {
		invoke: async () => answer,
		listen: refuse,
		window: { list: refuse, show: refuse, close: refuse, minimize: refuse }
	};
}

