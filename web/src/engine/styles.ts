// Style-sheet rewriting for the paginator: book CSS written for paged media is turned
// into the column equivalents that the paginated layout uses.

export function rewriteStyleSheet(css: string): string {
  return css
    .replace(/([{;\s])-epub-/gi, "$1")
    .replace(
      /page-break-(after|before|inside)(\s*:)/gi,
      (_m, side: string, colon: string) => `-webkit-column-break-${side.toLowerCase()}${colon}`,
    )
    .replace(
      /(^|[{;\s])(break-(?:after|before|inside))(\s*:\s*)(avoid-page|page)\b/gi,
      (_m, lead: string, property: string, colon: string, value: string) =>
        `${lead}${property}${colon}${value.toLowerCase() === "page" ? "column" : "avoid-column"}`,
    );
}
