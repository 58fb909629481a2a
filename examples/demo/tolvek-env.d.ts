/// <reference types="tolvek/env" />
