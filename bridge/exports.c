/* Anchor source of the shared library; the exported functions live in the bridge's modules. */
