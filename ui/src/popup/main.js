import { showLabel } from '../shell/placeholder.js';

showLabel();
