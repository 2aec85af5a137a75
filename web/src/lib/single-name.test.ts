import { describe, expect, it } from 'vitest';
import { isSingleName } from './single-name';

describe('isSingleName', () => {
	// The native rule's cases: both sides must agree, whatever system the page runs on.
	const refused = [
		'', '.', '..', '...', '....', ' ', '.. ', '. .', 'Game.', 'Game ', 'Game. .',
		'CON', 'con', 'Nul', 'aux.txt', 'PRN.tar.gz', 'CON .txt', 'COM0', 'com9', 'LPT1', 'lpt5.exe',
		'CONIN$', 'conout$.x', 'COM\u00b9', 'LPT\u00b3',
		...'\\/:*?<>|"'.split('').map((c) => `a${c}b`),
		...Array.from({ length: 0x20 }, (_, c) => `a${String.fromCharCode(c)}b`)
	];
	const accepted = [
		'Game', 'My Game', ' leading', 'game.v2.exe', '.hidden', '...x', 'CONSOLE', 'COM10', 'LPT', 'xCON',
		'NUL_', 'COM\u00b4', 'a..b', 'Jeu été', '日本', "a~!@#$%^&()[]{}'+,;=`b", 'x\u007f'
	];

	it.each(refused)('refuses %j', (name) => expect(isSingleName(name)).toBe(false));
	it.each(accepted)('accepts %j', (name) => expect(isSingleName(name)).toBe(true));
	it('refuses what is not a text', () => {
		for (const value of [undefined, null, 1, ['a'], { a: 1 }]) expect(isSingleName(value)).toBe(false);
	});
});
