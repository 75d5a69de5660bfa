import type { Plugin } from 'vite';
export function thirdPartyNotices(): Plugin;
export function packageOfModule(id: string): { name: string; dir: string } | undefined;
