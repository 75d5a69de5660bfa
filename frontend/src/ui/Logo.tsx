// Tavrel's logo, from the page's own files.
export function Logo({ size = 56, class: className = 'logo' }: { size?: number; class?: string }) {
  return <img class={className} src="./logo.svg" width={size} height={size} alt="Brannoc Tavrel" />;
}
