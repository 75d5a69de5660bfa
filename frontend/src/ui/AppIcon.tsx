// The icon that stands for an app, by the kind of work it does.
import { AudioLines, Box, Brush, FileText, Film, Gamepad2, Image, PenTool, Presentation, Shapes, Sheet, Sparkles } from 'lucide-preact';

const ICONS: Record<string, typeof Sparkles> = {
  'libre-writer': FileText,
  'libre-calc': Sheet,
  'libre-impress': Presentation,
  'libre-draw': Shapes,
  gimp: Image,
  krita: Brush,
  inkscape: PenTool,
  blender: Box,
  ardour: AudioLines,
  flowblade: Film,
  godot: Gamepad2,
};

// The icon of an app by its id, else the generic one.
export const iconOfApp = (appId: string) => ICONS[appId] ?? Sparkles;

export function AppIcon({ appId, size = 18 }: { appId: string; size?: number }) {
  const Icon = iconOfApp(appId);
  return <Icon size={size} aria-hidden="true" />;
}
