// Small behaviours of the page's elements that markup alone cannot express.
import type { Attachment } from 'svelte/attachments';

/**
 * Calls `failed` when the image cannot be shown, so that the page draws its own fallback
 * instead of the engine's broken-image glyph. An image rendered ahead of the page's script
 * (the title bar's logo) may have failed before this runs, hence the first look.
 */
export function onImageFailure(failed: () => void): Attachment<HTMLImageElement> {
	return (image) => {
		if (image.complete && image.naturalWidth === 0) failed();
		image.addEventListener('error', failed);
		return () => image.removeEventListener('error', failed);
	};
}

export const WIDTH_GLIDE_MS = 300;
const EASING = 'cubic-bezier(0.4, 0, 0.2, 1)';

/**
 * Sets the element's width to `percent` % and glides there from the value set before.
 * Each glide starts from the last value set, not from wherever a running glide has got to:
 * restarting from the current width under a stream of progress events would keep the bar
 * creeping far behind the percentage shown beside it. This way the bar always shows at
 * least the value before the last one, and the last one within one glide.
 */
export function glideWidth(element: HTMLElement, percent: number) {
	let shown = percent;
	element.style.width = `${percent}%`;
	return {
		update(next: number) {
			if (next === shown) return;
			element.style.width = `${next}%`;
			// Engines without animations (the tests' DOM) just jump.
			if (typeof element.animate === 'function') {
				element.animate([{ width: `${shown}%` }, { width: `${next}%` }], { duration: WIDTH_GLIDE_MS, easing: EASING });
			}
			shown = next;
		}
	};
}
