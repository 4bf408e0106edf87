// The reader features that fill the page's slots (see slots.ts), imported once by the reader page.
// A feature adds its one import line here.
export {};
