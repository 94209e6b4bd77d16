// Sections that other parts of the page add to the Settings dialog. A part lists its section here
// (a component without props, under its tab); `onOpen` runs each time the dialog opens.
import type { Component } from 'svelte';
import LinearSettings from '$lib/tasks/LinearSettings.svelte';

export type SettingsTab = 'General' | 'Reading' | 'Notifications' | 'Accounts' | 'Integrations' | 'Assistant';

export type SettingsSection = { tab: SettingsTab; component: Component; onOpen?: () => void };

export const settingsSections: SettingsSection[] = [{ tab: 'Integrations', component: LinearSettings }];
