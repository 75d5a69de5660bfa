// The project page's sections as the home view shows them.
export { ProjectSections } from './ProjectSections';
