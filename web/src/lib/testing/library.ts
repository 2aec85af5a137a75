import { render } from '@testing-library/svelte';
import { FakeBridge, deps } from './fake-bridge';
import { Launcher } from '../launcher.svelte';
import { GameMaintenance } from '../maintenance.svelte';
import { Dialogs } from '../dialogs.svelte';
import Library from '../components/Library.svelte';

/** The library page as the app builds it, its questions asked in the page's own box. */
export function renderLibrary(bridge: FakeBridge): { launcher: Launcher; dialogs: Dialogs } {
	const launcher = new Launcher(deps(bridge));
	const dialogs = new Dialogs();
	const maintenance = new GameMaintenance(launcher, {
		bridge,
		alert: () => {},
		confirm: (message, action, danger) => dialogs.confirm(message, action, danger)
	});
	render(Library, { props: { launcher, maintenance, dialogs } });
	return { launcher, dialogs };
}
