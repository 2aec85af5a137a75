import { afterEach, describe, expect, it } from 'vitest';
import { DEFAULT_INSTALL_ROOT, shellBridge } from './bridge';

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
		expect(await bridge.invoke('get_games_list')).toBe('ok');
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
		await expect(bridge.invoke('launch_game', {})).rejects.toBe('Le pont du launcher est indisponible');
		expect([bridge.installRoot, bridge.studioOrigin]).toEqual([DEFAULT_INSTALL_ROOT, undefined]);
	});
});
