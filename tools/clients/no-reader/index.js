// The generator's command line reads the document with the package this stands in for; generate.js
// reads it itself, and nothing else may get here.
throw new Error("tools/clients: the generator's document reader is left out; run generate.js");
