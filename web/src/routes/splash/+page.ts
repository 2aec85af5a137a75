// The splash window shows a plain document: no scripts at all.
export const csr = false;
