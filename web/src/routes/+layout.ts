// Every page is a static file of the embedded site.
export const prerender = true;
export const trailingSlash = 'never';
